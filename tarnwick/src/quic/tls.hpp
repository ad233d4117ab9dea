#pragma once

// GnuTLS pieces of the QUIC client: owned credentials and sessions, and readable handshake errors.

#include <memory>
#include <string>

#include <gnutls/gnutls.h>

#include <tarnwick/result.hpp>

namespace tarnwick::quic::detail {

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t credentials) const noexcept {
        gnutls_certificate_free_credentials(credentials);
    }
};
using Credentials = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;

struct SessionDeleter {
    void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

/// TLS 1.3 only, and no legacy session id in the ClientHello (RFC 9001 §8.4).
inline constexpr const char* kQuicPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

/// The platform's trust roots, plus the PEM bundle named by SSL_CERT_FILE when it is set.
Result<Credentials> make_client_credentials();

/// True when `name` is an IPv4 or IPv6 address literal (no SNI is sent for those).
bool is_ip_literal(const std::string& name);

/// Why a handshake failed, from the TLS alert and the certificate verification status.
std::string describe_tls_failure(gnutls_session_t session, int tls_alert);

}  // namespace tarnwick::quic::detail
