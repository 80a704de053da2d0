// The engine's callbacks from ngtcp2, and the transport parameters it starts connections with.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "quic_engine.hpp"

namespace vurn_net {

namespace detail {

// ---------------------------------------------------------------- callbacks

namespace {

// The user pointer ngtcp2 hands to each callback is the ConnState.
ConnState* cs(void* user) { return static_cast<ConnState*>(user); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Supplies a fresh connection ID and its stateless reset token. The ID is recorded on both sides:
// by_cid maps it to this connection, and cids lets drop remove the entries again.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto* c = cs(user);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.insert(key);
  c->ep->by_cid[key] = c->shared_from_this();
  return 0;
}

// Undoes get_new_cid_cb for an ID that ngtcp2 has retired; the two containers must stay in step.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = cs(user);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.erase(key);
  c->ep->by_cid.erase(key);
  return 0;
}

// Accepts the handshake only if the negotiated ALPN protocol equals the endpoint's. Otherwise the
// callback failure makes ngtcp2_conn_read_pkt fail, and handle_error reports the text left in
// tls_fail.
int handshake_completed_cb(ngtcp2_conn*, void* user) {
  auto* c = cs(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c->ep->alpn) {
    c->tls_fail = "application protocol not negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->phase = ConnState::Phase::Established;
  auto self = c->shared_from_this();
  // Posted, because ngtcp2 is still inside its read call here and on_handshake_completed may close
  // the connection, which writes through the same ngtcp2 object.
  asio::post(c->ep->strand, [self] { self->on_handshake_completed(); });
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* user) {
  cs(user)->remote_opened(id, true);
  return 0;
}

// Delivers stream bytes to a waiting reader's buffer first and keeps the rest in rx. With a
// 1000-byte buffer holding 400 bytes, an arriving 1200 fill the last 600 and leave 600 in rx.
int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) s = c->add_stream(id, false).get();
  if (s->rx_stopped || s->rx_reset) {
    // Nobody reads it any more: give the window back so the connection is not starved.
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }
  size_t used = 0;
  // Direct copying is allowed only while rx is empty; otherwise new bytes would overtake older
  // ones.
  if (s->reader && s->rx_avail() == 0) {
    size_t n = std::min(len, s->rbuf.size() - s->rfilled);
    if (n) std::memcpy(s->rbuf.data() + s->rfilled, data, n);
    s->rfilled += n;
    used = n;
    if (n) {
      // Only bytes handed to the reader reopen the stream and connection windows here. What goes
      // into rx gets no credit yet, so a slow reader holds the sender back.
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
    }
  }
  if (used < len) s->rx.insert(s->rx.end(), data + used, data + len);
  // Set after the data is stored and before the reader is tried, so the reader sees the last bytes
  // and the end together.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->try_complete_reader();
  return 0;
}

// Releases send buffers. ngtcp2 refers to the queued bytes for retransmission, so a chunk must
// stay in tx until it is acknowledged in full: with chunks 0-1000 and 1000-3000, an
// acknowledgement up to 1500 frees only the first.
int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx.front().off + s->tx.front().data.size() <= s->tx_acked) s->tx.pop_front();
  // Runs after the chunks are freed, and also for an acknowledgement of zero bytes, which a lone
  // FIN can produce.
  s->pump_writer();
  s->check_flushed();
  return 0;
}

// Settles both halves of a stream that ngtcp2 has finished with, then forgets it.
int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) return 0;
  s->known = false;
  // A closed peer stream gives the peer one new stream of the same kind; without this it would run
  // out of streams it may open.
  if (!s->local) {
    if (s->bidi)
      ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
  }
  bool with_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  // Our send half ended unfinished without our reset: the peer stopped reading. The code is
  // the peer's unless one was exchanged on the receive half first.
  if (s->bidi || s->local) {
    // The send half ended normally only if the FIN went out and every byte up to tx_end was
    // acknowledged.
    bool send_done = s->fin_sent && s->tx_acked == s->tx_end;
    if (with_code && !send_done && !s->tx_reset) {
      bool code_ours = s->rx_stopped || s->rx_reset;
      s->peer_stopped(code_ours ? std::nullopt : std::optional<uint64_t>(code));
    }
  }
  if (!s->rx_fin && !s->rx_reset && with_code && !s->local) {
    // No FIN or earlier reset was seen on this peer stream, so the close code is kept as the reset
    // of the receive half.
    s->rx_reset = code;
  }
  c->forget(*s);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  // A peer stream reset before any of its data arrived has no engine stream: it still
  // takes its place among the accepted streams, already reset, and the engine is done with it.
  bool engine_less = false;
  // The low two bits of a QUIC stream ID give its initiator and direction, so 5 and 9 are both of
  // type 1. next_remote_id is kept per type; an ID at or above it belongs to a stream not opened
  // yet, while a lower one without state is ignored.
  if (!s && !ngtcp2_conn_is_local_stream(c->conn, id) && id >= c->next_remote_id[id & 3]) {
    s = c->remote_opened(id, false);
    engine_less = true;
  } else if (s && !suser && s->implied) {
    engine_less = true;
  }
  if (!s) return 0;
  s->rx_reset = code;
  // A reset discards bytes that arrived but were not read.
  s->rx.clear();
  s->rx_pos = 0;
  if (engine_less) {
    s->implied = false;
    c->forget(*s);
  }
  s->try_complete_reader();
  return 0;
}

// The peer raised a stream's limit. Only a stream that flush had marked blocked goes back to the
// send queue.
int extend_max_stream_data_cb(ngtcp2_conn*, int64_t id, uint64_t, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) return 0;
  if (s->blocked) {
    s->blocked = false;
    c->enqueue_send(s);
  }
  return 0;
}

// Serves both stream kinds. The waiting opens are retried from the strand, after ngtcp2 has left
// the call that raised the limit.
int extend_max_local_streams_cb(ngtcp2_conn*, uint64_t, void* user) {
  auto* c = cs(user);
  auto self = c->shared_from_this();
  asio::post(c->ep->strand, [self] { self->retry_opens(); });
  return 0;
}

}  // namespace

// Builds the table for one role. The crypto helper library fills the packet protection and TLS
// entries, and the functions above connect streams and connection IDs to ConnState. Only a client
// starts with an Initial of its own and has to handle a Retry.
ngtcp2_callbacks ConnState::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
  return cb;
}

// Sets the limits announced to the peer. All three stream types get the same initial window, while
// receive_window covers the connection as a whole.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.receive_window;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = cfg.max_streams_uni;
  // ngtcp2 durations are in nanoseconds, so 5000 ms becomes 5,000,000,000.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// The max windows are the ceilings up to which ngtcp2 may grow the initial windows from
// fill_params.
void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg) {
  ngtcp2_settings_default(&s);
  // Must come from the same clock as the timestamps passed to later ngtcp2 calls.
  s.initial_ts = now_ts();
  s.max_window = cfg.max_receive_window;
  s.max_stream_window = cfg.max_stream_receive_window;
}

}  // namespace detail

}  // namespace vurn_net
