#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <support/test_ca.hpp>

namespace {

int verify(const orlo_test::TestCertificate& leaf, const std::string& host) {
    const auto& ca = orlo_test::test_ca();
    const std::string cmd = "openssl verify -CAfile '" + ca.ca_cert.string() + "' -verify_hostname " + host + " '" +
                            leaf.cert.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// The fixtures of the TLS tests are only meaningful if each certificate verifies (or fails) for
// the reason its name claims.
TEST(TestCa, LeafCertificatesVerifyOnlyWhereTheyShould) {
    const auto& ca = orlo_test::test_ca();
    EXPECT_EQ(verify(ca.localhost, "localhost"), 0);
    EXPECT_NE(verify(ca.other_host, "localhost"), 0);
    EXPECT_EQ(verify(ca.other_host, "other.example"), 0);
    EXPECT_NE(verify(ca.unknown_issuer, "localhost"), 0);
}

}  // namespace
