// The relay simulator's self-signed QUIC certificate in the cache directory.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <cert_store.hpp>
#include <support/files.hpp>

namespace {

namespace fs = std::filesystem;
using orlo_test::slurp;

// Makes a unique directory from a fixed /tmp pattern and removes it with its contents on
// destruction.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/relay-sim-cert-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

/// Sets an environment variable for the life of the object.
struct ScopedEnv {
    // Saves any current value before changing it; a null value unsets the variable instead.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts the saved value back, or unsets the variable if there was none before.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    const char* name_;
    std::optional<std::string> old_;
};

// An absolute XDG_CACHE_HOME wins. If it is unset, empty or relative, HOME/.cache is used, and
// with neither there is no directory.
TEST(RelaySimCert, DirectoryComesFromXdgCacheHomeElseHome) {
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/me");
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(*relay_sim::cert_store::default_directory(), fs::path("/var/cache/me/orlo-relay-sim"));
    }
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative"}) {
        ScopedEnv xdg("XDG_CACHE_HOME", unusable);
        ScopedEnv home("HOME", "/home/me");
        EXPECT_EQ(*relay_sim::cert_store::default_directory(), fs::path("/home/me/.cache/orlo-relay-sim"));
    }
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(relay_sim::cert_store::default_directory().has_value());
}

// ensure creates the missing parent directories and writes cert.pem plus a key that has no group
// or other access. It leaves no temporary file behind. A second call must keep the existing
// certificate byte for byte.
TEST(RelaySimCert, CreatedOnceWithAPrivateKeyAndThenReused) {
    TempDir temp;
    const fs::path directory = temp.path / "nested" / "orlo-relay-sim";
    const auto first = relay_sim::cert_store::ensure(directory);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->cert, directory / "cert.pem");
    const std::string cert = slurp(first->cert);
    EXPECT_NE(cert.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(slurp(first->key).find("PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(fs::status(first->key).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_FALSE(fs::exists(directory / "cert.pem.tmp"));

    const auto second = relay_sim::cert_store::ensure(directory);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(slurp(second->cert), cert) << "an existing certificate is kept";

    // The certificate names the loopback addresses a client connects to.
    const std::string text_file = (temp.path / "text").string();
    // Runs the openssl command-line tool to print the certificate as text, so this test needs
    // openssl on the path.
    const std::string command = "openssl x509 -noout -text -in '" + first->cert.string() + "' > '" + text_file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = slurp(text_file);
    EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
}

}  // namespace
