/*
 * Builds the GnuTLS objects a QUIC connection needs: certificate credentials for either end, and
 * per-connection sessions set up for TLS 1.3 with exactly one ALPN protocol and ngtcp2's QUIC
 * hooks. Client credentials come from the system trust store plus an optional SSL_CERT_FILE
 * bundle, and shared_client_credentials hands the same copy to every caller while any caller still
 * holds it. Sessions take raw credentials that must outlive them, and store the ngtcp2 conn ref as
 * the session pointer so ngtcp2's callbacks can reach the connection. describe_tls_failure turns a
 * failed handshake's verification status or alert into a readable message.
 */
#include "quic/tls.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/ip/address.hpp>

namespace tarnwick::quic::detail {

Result<Credentials> make_client_credentials() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != GNUTLS_E_SUCCESS) {
        return Error{fmt::format("TLS credentials: {}", gnutls_strerror(rv))};
    }
    // Wrapping the handle at once means every later early return frees it.
    Credentials credentials(raw);
    // A system without a trust store simply trusts nothing from it; verification stays on.
    (void)gnutls_certificate_set_x509_system_trust(credentials.get());
    // An unset or empty SSL_CERT_FILE adds nothing; a set one that fails to load fails the whole
    // call rather than falling back to the system roots alone.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        int rv = gnutls_certificate_set_x509_trust_file(credentials.get(), file, GNUTLS_X509_FMT_PEM);
        // On success GnuTLS returns the number of certificates loaded, so only negative values are
        // errors.
        if (rv < 0) return Error{fmt::format("Failed to load SSL_CERT_FILE '{}': {}", file, gnutls_strerror(rv))};
    }
    return credentials;
}

Result<SharedCredentials> shared_client_credentials() {
    static std::mutex mutex;
    static std::string loaded_for;  // SSL_CERT_FILE when they were loaded
    // Only a weak reference is cached, so the credentials are freed when the last connection drops
    // them and the next call loads them again.
    static std::weak_ptr<SharedCredentials::element_type> cached;
    const char* file = std::getenv("SSL_CERT_FILE");
    // Unset and empty both map to "", matching make_client_credentials, which treats both as no
    // extra bundle.
    const std::string trust_file = file != nullptr ? file : "";
    std::lock_guard lock(mutex);
    // Reuse needs a live holder and the same variable: switching SSL_CERT_FILE from a.pem to b.pem
    // forces a new load, while holders of the a.pem credentials keep theirs.
    if (auto credentials = cached.lock(); credentials && loaded_for == trust_file) return credentials;
    auto made = make_client_credentials();
    // A failed load leaves the previous cache entry as it was.
    if (!made) return std::move(made).error();
    // Converting from the unique_ptr carries CredentialsDeleter over, so the credentials are freed
    // when the last shared owner goes.
    SharedCredentials credentials(std::move(*made));
    cached = credentials;
    loaded_for = trust_file;
    return credentials;
}

Result<Credentials> make_server_credentials(const std::filesystem::path& cert, const std::filesystem::path& key) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) != 0) return Error{"quic server: creds"};
    Credentials credentials(raw);
    // Certificate chain and key are loaded together as PEM; any nonzero result counts as failure.
    if (gnutls_certificate_set_x509_key_file(credentials.get(), cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
        return Error{"quic server: cannot load certificate " + cert.string()};
    }
    return credentials;
}

Result<Session> make_client_session(gnutls_certificate_credentials_t credentials, const std::string& alpn,
                                    const std::string& server_name, ngtcp2_crypto_conn_ref* ref) {
    gnutls_session_t raw = nullptr;
    // QUIC has no EndOfEarlyData message, hence the flag next to enabling early data.
    if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        rv != GNUTLS_E_SUCCESS) {
        return Error{fmt::format("TLS session: {}", gnutls_strerror(rv))};
    }
    Session session(raw);
    const char* error_pos = nullptr;
    if (int rv = gnutls_priority_set_direct(raw, kQuicPriority, &error_pos); rv != GNUTLS_E_SUCCESS) {
        return Error{fmt::format("TLS priority: {}", gnutls_strerror(rv))};
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) return Error{"TLS session: QUIC set-up failed"};
    if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials); rv != GNUTLS_E_SUCCESS) {
        return Error{fmt::format("TLS credentials: {}", gnutls_strerror(rv))};
    }
    // GnuTLS copies the protocol names.
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    if (int rv = gnutls_alpn_set_protocols(raw, &protocol, 1, GNUTLS_ALPN_MANDATORY); rv != GNUTLS_E_SUCCESS) {
        return Error{fmt::format("TLS ALPN: {}", gnutls_strerror(rv))};
    }
    // SNI carries only DNS names; an IP literal is still checked against the certificate below.
    if (!is_ip_literal(server_name)) {
        if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
            rv != GNUTLS_E_SUCCESS) {
            return Error{fmt::format("TLS server name: {}", gnutls_strerror(rv))};
        }
    }
    // Flags 0 keep the default checks; verification runs during the handshake against this name.
    gnutls_session_set_verify_cert(raw, server_name.c_str(), 0);
    gnutls_session_set_ptr(raw, ref);
    return session;
}

namespace {

// GNUTLS_ALPN_MANDATORY alone lets a ClientHello without any ALPN through: refuse it here.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    // The hook runs after the ClientHello is processed; the nonzero error it returns aborts the
    // handshake.
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != GNUTLS_E_SUCCESS) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

}  // namespace

// Mirrors make_client_session without server name or peer verification, and reports any refused
// step as nothing, without a reason.
std::optional<Session> make_server_session(gnutls_certificate_credentials_t credentials, const std::string& alpn,
                                           ngtcp2_crypto_conn_ref* ref) {
    gnutls_session_t raw = nullptr;
    if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        return std::nullopt;
    }
    Session session(raw);
    // The short-circuit stops at the first step GnuTLS refuses.
    if (gnutls_priority_set_direct(raw, kQuicPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(raw) != 0 ||
        gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
        return std::nullopt;
    }
    // GnuTLS copies the protocol names.
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(raw, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    // Installs require_alpn so a ClientHello lacking ALPN fails, not just one offering a different
    // protocol.
    gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
    gnutls_session_set_ptr(raw, ref);
    return session;
}

bool is_ip_literal(const std::string& name) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(name, ec);
    return !ec;
}

std::string describe_tls_failure(gnutls_session_t session, int tls_alert) {
    // A null session counts as status 0, so only the alert is considered.
    const unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
    // A verification failure is reported in preference to any alert.
    if (status != 0) {
        gnutls_datum_t text{};
        std::string detail = "certificate rejected";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == GNUTLS_E_SUCCESS) {
            // The printed text is allocated by GnuTLS, so it is copied, freed, then trimmed of
            // trailing spaces and NUL bytes; if printing fails the generic "certificate rejected"
            // stays.
            detail.assign(reinterpret_cast<const char*>(text.data), text.size);
            gnutls_free(text.data);
            while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\0')) detail.pop_back();
        }
        return fmt::format("TLS handshake failed: certificate verification failed: {}", detail);
    }
    if (tls_alert != 0) {
        // An alert number GnuTLS has no name for prints as "unknown".
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(tls_alert));
        return fmt::format("TLS handshake failed: alert {} ({})", tls_alert, name ? name : "unknown");
    }
    return "TLS handshake failed";
}

}  // namespace tarnwick::quic::detail
