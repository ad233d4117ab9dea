#pragma once

// The QUIC front end's self-signed certificate, made once with the openssl tool and kept in the
// user's cache directory ($XDG_CACHE_HOME/orlo-relay-sim, else ~/.cache/orlo-relay-sim). Clients
// trust it by pointing SSL_CERT_FILE at the certificate file.

#include <filesystem>

#include <tarnwick/result.hpp>

namespace relay_sim::cert_store {

struct CertificateFiles {
    std::filesystem::path cert;  // PEM certificate for 127.0.0.1, ::1 and localhost
    std::filesystem::path key;   // its private key, readable by the owner only
};

/// The cache directory, from the environment.
tarnwick::Result<std::filesystem::path> default_directory();

/// The certificate in `directory`, created first when it is missing.
tarnwick::Result<CertificateFiles> ensure(const std::filesystem::path& directory);

}  // namespace relay_sim::cert_store
