// TLS for the QUIC engine: the pinned-fingerprint check of the peer's certificate and the
// GnuTLS session of each connection.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "brolvane/common/encoding.hpp"
#include "quic_engine.hpp"

namespace vurn_net {

// The size check must come before the copy, because it bounds what is written into v.expected. 32
// bytes is the length of the SHA-256 digest that matches() compares with, so a shorter or longer
// pin is refused here instead of failing at each handshake.
Result<FingerprintVerifier> FingerprintVerifier::create(std::string_view fingerprint) {
  auto bytes = brolvane::common::base64url_decode(fingerprint);
  if (!bytes) return std::unexpected(NetError::tls("invalid fingerprint encoding"));
  if (bytes->size() != 32) return std::unexpected(NetError::tls("fingerprint must be 32 bytes"));
  FingerprintVerifier v;
  std::copy(bytes->begin(), bytes->end(), v.expected.begin());
  return v;
}

// Hashes the whole DER certificate, not just its public key, so a certificate reissued for the
// same key no longer matches. A hashing error counts as a mismatch.
bool FingerprintVerifier::matches(std::span<const uint8_t> cert_der) const {
  std::array<uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, cert_der.data(), cert_der.size(), digest.data()) != 0) return false;
  uint8_t diff = 0;
  // Differences are gathered with OR, so the loop runs all 32 rounds wherever the first one lies.
  // Bytes 0x5a and 0x5b, for example, leave 0x01 in diff, and no later byte can clear it.
  for (size_t i = 0; i < 32; ++i) diff |= digest[i] ^ expected[i];
  return diff == 0;
}

std::string FingerprintVerifier::debug() const {
  return fmt::format("FingerprintVerifier {{ expected: {}, provider: gnutls-default }}",
                     brolvane::common::hex_encode(expected));
}

namespace detail {

namespace {

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* r) { return static_cast<ConnState*>(r->user_data)->conn; }

// Runs during the client's handshake, where a nonzero return makes GnuTLS abort it. The pin alone
// decides: no CA chain, host name or expiry date is looked at. The reason is left in tls_fail.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnState*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!c->verifier || !certs || n == 0) {
    c->tls_fail = "invalid peer certificate: no certificate presented";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // GnuTLS lists the peer's own certificate first, and the rest of the chain is ignored.
  if (!c->verifier->matches(std::span<const uint8_t>(certs[0].data, certs[0].size))) {
    c->tls_fail = "invalid peer certificate: certificate does not match the pinned fingerprint";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace

// ctls is read only on the client path, so a server may pass null.
Result<void> ConnState::init_tls(bool server, const ClientTlsConfig* ctls) {
  int rv = gnutls_init(&tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  if ((rv = gnutls_priority_set(tls, ep->prio)) != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
              : ngtcp2_crypto_gnutls_configure_client_session(tls)) != 0)
    return std::unexpected(NetError::tls("cannot configure the TLS session for QUIC"));
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  // The session keeps the address of conn_ref, which in turn points to this object, so a ConnState
  // must not move while its session is in use.
  gnutls_session_set_ptr(tls, &conn_ref);
  if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->cred)) != 0)
    return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ep->alpn.data())),
                      static_cast<unsigned>(ep->alpn.size())};
  gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (!server) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, ctls->server_name.data(), ctls->server_name.size());
    verifier = ctls->verifier;
    gnutls_session_set_verify_function(tls, verify_peer_cb);
  }
  return {};
}

// Needs both conn and tls to exist, so it comes after init_tls(). The interval count is taken as
// milliseconds and scaled to ngtcp2's nanoseconds: 5000 becomes 5,000,000,000.
void ConnState::setup_common() {
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(ep->cfg.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
}

}  // namespace detail

}  // namespace vurn_net
