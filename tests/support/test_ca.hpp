#pragma once

// A throw-away certificate authority made at test time with the openssl tool, so that no private
// key is ever committed. Test servers present one of its leaf certificates; clients trust the CA
// through SSL_CERT_FILE, exactly as they would trust a platform root.

#include <filesystem>
#include <string>

namespace orlo_test {

struct TestCertificate {
    std::filesystem::path cert;  // PEM leaf certificate
    std::filesystem::path key;   // PEM private key
};

struct TestCa {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;   // trust this one (SSL_CERT_FILE)
    TestCertificate localhost;       // DNS:localhost, IP:127.0.0.1, IP:::1
    TestCertificate other_host;      // DNS:other.example only: a name mismatch for localhost
    TestCertificate unknown_issuer;  // DNS:localhost, IP:127.0.0.1, from a CA nobody trusts
};

/// Creates (once per process) the CA and its certificates in a fresh temporary directory.
const TestCa& test_ca();

/// Points SSL_CERT_FILE at the test CA for the rest of the process.
void trust_test_ca();

}  // namespace orlo_test
