/*
 * Builds a throwaway certificate set with the openssl command line on the first call to test_ca():
 * a temporary directory receives two self-signed CAs and three server certificates signed by them,
 * and the result is kept for the life of the process. trust_test_ca points SSL_CERT_FILE at the
 * trusted CA only. The localhost certificate then verifies for clients that honour that variable,
 * while other_host covers a wrong host name and unknown_issuer an untrusted issuer.
 */
#include <support/test_ca.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace orlo_test {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
    // Output is discarded; any nonzero shell status throws with the command text.
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("test CA: command failed: " + command);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void make_ca(const fs::path& dir, const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        q(dir / (name + ".key")) + " -out " + q(dir / (name + ".pem")));
}

TestCertificate make_leaf(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& san) {
    const fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), cert = dir / (name + ".pem");
    const fs::path ext = dir / (name + ".ext");
    // Each leaf gets its SAN, is marked not-a-CA and allows only server authentication.
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
                       << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " +
        q(key) + " -out " + q(csr));
    run("openssl x509 -req -in " + q(csr) + " -CA " + q(dir / (ca + ".pem")) + " -CAkey " + q(dir / (ca + ".key")) +
        " -CAcreateserial -days 2 -extfile " + q(ext) + " -out " + q(cert));
    return {cert, key};
}

TestCa create() {
    char pattern[] = "/tmp/orlo-test-ca-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("test CA: mkdtemp failed");
    TestCa ca;
    ca.dir = pattern;
    make_ca(ca.dir, "orlo-test-ca");
    // stranger-ca is never handed to trust_test_ca, so its leaf fails verification.
    make_ca(ca.dir, "stranger-ca");
    ca.ca_cert = ca.dir / "orlo-test-ca.pem";
    ca.localhost = make_leaf(ca.dir, "orlo-test-ca", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    ca.other_host = make_leaf(ca.dir, "orlo-test-ca", "other.example", "DNS:other.example");
    ca.unknown_issuer = make_leaf(ca.dir, "stranger-ca", "stranger", "DNS:localhost,IP:127.0.0.1");
    return ca;
}

}  // namespace

const TestCa& test_ca() {
    static std::once_flag once;
    static TestCa ca;
    // call_once runs create only once, even if several threads make the first call together. If
    // create throws, the flag stays unset and a later call tries again.
    std::call_once(once, [] { ca = create(); });
    return ca;
}

// Overwrites the process-wide variable each time; nothing restores it.
void trust_test_ca() { ::setenv("SSL_CERT_FILE", test_ca().ca_cert.c_str(), 1); }

}  // namespace orlo_test
