#include "quic/tls.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace tarnwick::quic::detail {

Result<Credentials> make_client_credentials() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != GNUTLS_E_SUCCESS) {
        return Error{fmt::format("TLS credentials: {}", gnutls_strerror(rv))};
    }
    Credentials credentials(raw);
    // A system without a trust store simply trusts nothing from it; verification stays on.
    (void)gnutls_certificate_set_x509_system_trust(credentials.get());
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        int rv = gnutls_certificate_set_x509_trust_file(credentials.get(), file, GNUTLS_X509_FMT_PEM);
        if (rv < 0) return Error{fmt::format("Failed to load SSL_CERT_FILE '{}': {}", file, gnutls_strerror(rv))};
    }
    return credentials;
}

bool is_ip_literal(const std::string& name) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(name, ec);
    return !ec;
}

std::string describe_tls_failure(gnutls_session_t session, int tls_alert) {
    const unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
    if (status != 0) {
        gnutls_datum_t text{};
        std::string detail = "certificate rejected";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == GNUTLS_E_SUCCESS) {
            detail.assign(reinterpret_cast<const char*>(text.data), text.size);
            gnutls_free(text.data);
            while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\0')) detail.pop_back();
        }
        return fmt::format("TLS handshake failed: certificate verification failed: {}", detail);
    }
    if (tls_alert != 0) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(tls_alert));
        return fmt::format("TLS handshake failed: alert {} ({})", tls_alert, name ? name : "unknown");
    }
    return "TLS handshake failed";
}

}  // namespace tarnwick::quic::detail
