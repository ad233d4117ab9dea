#pragma once

// GnuTLS pieces of the QUIC client and server: owned credentials and sessions, their set-up for
// QUIC, and readable handshake errors.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <tarnwick/result.hpp>

namespace tarnwick::quic::detail {

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t credentials) const noexcept {
        gnutls_certificate_free_credentials(credentials);
    }
};
using Credentials = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;
using SharedCredentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

struct SessionDeleter {
    void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

/// TLS 1.3 only, and no legacy session id in the ClientHello (RFC 9001 §8.4).
inline constexpr const char* kQuicPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

/// The platform's trust roots, plus the PEM bundle named by SSL_CERT_FILE when it is set.
Result<Credentials> make_client_credentials();

/// The client credentials every connection alive at the same time shares: loading the system's
/// trust roots costs milliseconds, and a client that moves to a fresh connection often would pay
/// that on every move. Loaded again once no connection holds them (or SSL_CERT_FILE changed), so
/// that a change of the trust store reaches the next connect.
Result<SharedCredentials> shared_client_credentials();

/// The certificate chain and private key a server presents (PEM files).
Result<Credentials> make_server_credentials(const std::filesystem::path& cert, const std::filesystem::path& key);

/// A client session for one connection: TLS 1.3 for QUIC with `credentials`, offering exactly
/// `alpn`, naming `server_name` in the ClientHello unless it is an IP literal, and verifying the
/// chain against the trust roots and the certificate's names against `server_name` (an IP literal
/// against its IP address entries). GnuTLS keeps a pointer to `server_name`: it must outlive the
/// session. `ref` leads ngtcp2's callbacks back to the connection. The error names the step that
/// GnuTLS refused.
Result<Session> make_client_session(gnutls_certificate_credentials_t credentials, const std::string& alpn,
                                    const std::string& server_name, ngtcp2_crypto_conn_ref* ref);

/// A server session for one connection: TLS 1.3 for QUIC with `credentials`, accepting exactly
/// `alpn` (a ClientHello without it is refused). `ref` leads ngtcp2's callbacks back to the
/// connection. Nothing when GnuTLS refuses the set-up.
std::optional<Session> make_server_session(gnutls_certificate_credentials_t credentials, const std::string& alpn,
                                           ngtcp2_crypto_conn_ref* ref);

/// True when `name` is an IPv4 or IPv6 address literal (no SNI is sent for those).
bool is_ip_literal(const std::string& name);

/// Why a handshake failed, from the TLS alert and the certificate verification status.
std::string describe_tls_failure(gnutls_session_t session, int tls_alert);

/// The packet-protection callbacks ngtcp2's crypto helper supplies; both ends of a connection
/// use the same set and add only their own initial-packet (and, for a client, retry) handling.
inline void use_crypto_callbacks(ngtcp2_callbacks& callbacks) {
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

}  // namespace tarnwick::quic::detail
