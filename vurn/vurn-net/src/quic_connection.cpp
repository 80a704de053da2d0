// The connection state machine: packets in, handshake, close and drain, the send loop and
// the loss-recovery timer.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "brolvane/common/log.hpp"
#include "quic_engine.hpp"

namespace logx = brolvane::common::log;

namespace vurn_net {

TransportConfig transport_config() { return TransportConfig{}; }

// A shorter setup that notices a dead peer within about five seconds. The keep-alive interval has
// to stay well below the idle timeout, or a quiet but healthy connection would expire.
TransportConfig viewer_transport_config() {
  TransportConfig cfg;
  cfg.max_idle_timeout = std::chrono::milliseconds(5'000);
  cfg.keep_alive_interval = std::chrono::milliseconds(1'000);
  return cfg;
}

// Application codes print in decimal and transport codes in hex, so 296 from the transport reads
// 0x128. The reason is appended only when there is one, and for Failed it is the whole text.
std::string CloseInfo::to_string() const {
  switch (kind) {
    case Kind::Open:
      return "connection open";
    case Kind::Local:
      return "connection closed locally";
    case Kind::PeerApplication:
      if (reason.empty()) return fmt::format("closed by peer: code {}", code);
      return fmt::format("closed by peer: code {}: {}", code, reason);
    case Kind::PeerTransport:
      if (reason.empty()) return fmt::format("peer transport error: code {:#x}", code);
      return fmt::format("peer transport error: code {:#x}: {}", code, reason);
    case Kind::TimedOut:
      return "timed out";
    case Kind::Failed:
      return reason;
  }
  return reason;
}

namespace detail {

namespace {

// Bounds the packets one flush may write and sizes its buffer: at 1200 bytes per packet, 38400
// bytes.
constexpr size_t kMaxBatch = 32;

}  // namespace

// Runs from the strand some time after the handshake callback, so the connection may have ended in
// between. delivered makes the handover happen at most once.
void ConnState::on_handshake_completed() {
  if (!open() || delivered) return;
  delivered = true;
  if (is_server) {
    ep->deliver_incoming(shared_from_this());
  } else if (connect_w) {
    auto r = std::make_shared<ConnRef>(shared_from_this());
    ref = r;
    // The waiter is moved out and cleared before completion, so that finish_close cannot complete
    // it a second time.
    auto w = std::move(*connect_w);
    connect_w.reset();
    w.complete(Connection(r));
  } else {
    // A client whose connect is no longer awaited has nobody to own the connection, so it is
    // closed.
    close_app(0, "");
  }
}

// ---------------------------------------------------------------- packets

void ConnState::on_packet(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  // While closing, each arriving packet is answered with the stored close packet and not parsed,
  // in case the peer missed the first one. A draining connection stays silent and falls out at the
  // next check.
  if (phase == Phase::Closing) {
    if (!close_pkt.empty())
      ep->send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size(), reinterpret_cast<sockaddr*>(&close_to),
                     close_to_len);
    return;
  }
  if (!open() || !conn) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&ep->local);
  path.local.addrlen = ep->local_len;
  path.remote.addr = const_cast<sockaddr*>(from);
  path.remote.addrlen = fromlen;
  ngtcp2_pkt_info pi{};
  // The stream and handshake callbacks run inside this call, on this stack.
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  {
    std::lock_guard lk(pub_mu);
    pub_last_received = std::chrono::steady_clock::now();
  }
  // in_dirty keeps the connection from being listed twice when several packets arrive before the
  // list is handled.
  if (!in_dirty) {
    in_dirty = true;
    ep->dirty.push_back(shared_from_this());
  }
}

// Maps a fatal ngtcp2 result to an ending: drain if the peer closed, drop silently on timeout or
// when told to, otherwise send a close packet. A connection that has already ended ignores further
// errors.
void ConnState::handle_error(int rv) {
  if (!open()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn, &peer);
      CloseInfo info;
      info.code = peer.error_code;
      info.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      // An application close carries the peer program's own code, a transport close a QUIC error
      // code; CloseInfo keeps them apart because the numbers overlap.
      info.kind = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::PeerApplication
                                                                                  : CloseInfo::Kind::PeerTransport;
      enter_draining(std::move(info));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      finish_close(CloseInfo{CloseInfo::Kind::TimedOut, 0, {}});
      drop();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish_close(CloseInfo{CloseInfo::Kind::Failed, 0, ngtcp2_strerror(rv)});
      drop();
      return;
    // The TLS alert travels to the peer as a QUIC crypto error, 0x100 plus the alert, so alert 40
    // becomes 0x128. The local text prefers tls_fail over the alert's name.
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      std::string text = tls_fail.empty() ? fmt::format("TLS handshake failed: {}",
                                                        gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)))
                                          : fmt::format("TLS handshake failed: {}", tls_fail);
      enter_closing(ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, std::move(text)});
      return;
    }
    default: {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      // A refused ALPN arrives here as a callback failure, which is why tls_fail is consulted in
      // this branch too.
      std::string text = tls_fail.empty() ? ngtcp2_strerror(rv) : tls_fail;
      enter_closing(ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, std::move(text)});
      return;
    }
  }
}

// Writes the close packet once, keeps it for on_packet to repeat, then completes everything that
// waits on the connection.
void ConnState::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (!open() || !conn) return;
  close_pkt.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(), &ccerr,
                                              now_ts());
  if (n > 0) {
    close_pkt.resize(static_cast<size_t>(n));
    // The address is copied because ps lives only for this call, while close_to is used for later
    // replies.
    std::memcpy(&close_to, ps.path.remote.addr, ps.path.remote.addrlen);
    close_to_len = ps.path.remote.addrlen;
    ep->send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size(), reinterpret_cast<sockaddr*>(&close_to),
                   close_to_len);
  } else {
    close_pkt.clear();
  }
  // Set before finish_close, so code woken there no longer finds the connection established.
  phase = Phase::Closing;
  finish_close(std::move(info));
  // Without a close packet there is nothing to repeat, so the waiting period is skipped.
  if (close_pkt.empty()) {
    drop();
    return;
  }
  // Answer stragglers for three probe timeouts, then forget the connection.
  drop_after_three_ptos();
}

// The peer has already closed, so no packet is sent; the state is only kept long enough to absorb
// late ones.
void ConnState::enter_draining(CloseInfo info) {
  if (!open()) return;
  phase = Phase::Draining;
  finish_close(std::move(info));
  drop_after_three_ptos();
}

void ConnState::drop_after_three_ptos() {
  auto pto = ngtcp2_conn_get_pto(conn);
  // The probe timeout is in nanoseconds and the wait is at least 30 ms: 5 ms gives 15, raised to
  // 30, while 100 ms gives 300. Setting the expiry also cancels the pending loss-recovery wait.
  timer.expires_after(std::chrono::nanoseconds(std::max<uint64_t>(3 * pto, 30'000'000)));
  // A loss-recovery handler that was already queued compares its deadline with armed, finds a
  // mismatch and returns.
  armed = 0;
  auto self = shared_from_this();
  timer.async_wait(asio::bind_executor(ep->strand, [self](boost::system::error_code ec) {
    if (!ec) self->drop();
  }));
}

// Records why the connection ended and fails everything that waits on it: connect, accepts, opens,
// stream operations and close waiters. It may be called again by drop or a later error.
void ConnState::finish_close(CloseInfo info) {
  // The first reason wins; later calls leave it as it is.
  if (close.kind == CloseInfo::Kind::Open) {
    close = std::move(info);
    std::lock_guard lk(pub_mu);
    pub_close = close;
  }
  // Covers callers that did not set a phase themselves, such as the idle timeout.
  if (phase == Phase::Handshaking || phase == Phase::Established) phase = Phase::Closing;
  NetError e = end_error();
  if (connect_w) {
    auto w = std::move(*connect_w);
    connect_w.reset();
    w.complete(std::unexpected(e));
  }
  if (is_server && !delivered) logx::debug("quic", "incoming connection failed: {}", close.to_string());
  serve_accepts();
  retry_opens();
  sendq.clear();
  std::vector<std::shared_ptr<StreamState>> all;
  // Iterates over a copy that holds references, because failing a stream can wake code that
  // changes the streams map.
  for (auto& [id, s] : streams) all.push_back(s);
  for (auto& s : all) {
    s->in_sendq = false;
    s->fail_all(e);
  }
  // Moved out first, so a waiter added during completion does not disturb the loop.
  auto ws = std::move(closed_w);
  closed_w.clear();
  for (auto& w : ws) w.complete(close);
}

// Final teardown, safe to repeat because Gone returns at once. It removes the connection IDs, so
// no later packet is routed here, and detaches the streams.
void ConnState::drop() {
  if (phase == Phase::Gone) return;
  if (open()) finish_close(CloseInfo{CloseInfo::Kind::Local, 0, {}});
  phase = Phase::Gone;
  timer.cancel();
  // Keeps the object alive to the end of the function while the endpoint gives up its entries for
  // it.
  auto self = shared_from_this();
  for (auto& k : cids) ep->by_cid.erase(k);
  cids.clear();
  // Streams still held by handles keep a pointer to us; they see a closed connection.
  sendq.clear();
  // Handles may outlive the map entry; with known false their destructors no longer touch the
  // connection.
  for (auto& [id, s] : streams) s->known = false;
  streams.clear();
  incoming_bi.clear();
  incoming_uni.clear();
  release();
  ep->remove_conn(self);
}

// Closes with an application code chosen on this side. Does nothing once the connection has ended,
// so handle destructors can call it freely.
void ConnState::close_app(uint64_t code, std::string_view reason) {
  if (!open()) return;
  if (!conn) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<uint8_t*>(const_cast<char*>(reason.data())), reason.size());
  enter_closing(ccerr, CloseInfo{CloseInfo::Kind::Local, code, std::string(reason)});
}

// Merges several requests into one posted flush.
void ConnState::schedule_flush() {
  if (flush_scheduled) return;
  flush_scheduled = true;
  auto self = shared_from_this();
  asio::post(ep->strand, [self] {
    // Cleared before flushing, because flush may schedule its own continuation.
    self->flush_scheduled = false;
    self->flush();
  });
}

// The send loop. It takes streams from sendq in turn, lets ngtcp2 fill packets, and collects
// equal-sized ones into a batch for a single send_batch call. It stops when ngtcp2 has nothing
// more to write, when the socket blocks, or after max_pkts packets.
void ConnState::flush() {
  if (!open() || !conn) return;
  if (ep->write_blocked) {
    ep->wait_writable(shared_from_this());
    return;
  }
  update_public_stats();
  ngtcp2_tstamp ts = now_ts();
  size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // A quantum of 12000 with 1200-byte packets allows 10 packets. The result is kept between 1 and
  // 32, so even a tiny quantum makes progress.
  size_t max_pkts = std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, kMaxBatch);
  if (txbuf.size() < max_udp * kMaxBatch) txbuf.resize(max_udp * kMaxBatch);

  ngtcp2_path_storage ps, prev;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&prev);
  ngtcp2_pkt_info pi{};
  uint8_t* base = txbuf.data();
  size_t batch_len = 0, seg = 0, npkts = 0;

  // Sends the batch as datagrams of seg bytes, of which the last may be shorter. An empty batch
  // counts as success.
  auto send_out = [&]() -> bool {
    if (batch_len == 0) return true;
    bool ok = ep->send_batch(base, batch_len, seg, prev.path.remote.addr, prev.path.remote.addrlen);
    batch_len = 0;
    seg = 0;
    return ok;
  };

  for (size_t total = 0;;) {
    StreamState* s = nullptr;
    // Drops entries from the front that have nothing to send, are blocked or are closed, until a
    // usable stream is found.
    while (!sendq.empty()) {
      StreamState* cand = sendq.front();
      if (cand->send_pending() && !cand->blocked && cand->known) {
        s = cand;
        break;
      }
      cand->in_sendq = false;
      sendq.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    // Tells ngtcp2 that more may follow, so data from several streams can share a packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Stream -1 means no stream data: ngtcp2 then writes acknowledgements, control frames and
    // retransmissions, and completes a packet left open by WRITE_MORE.
    int64_t sid = -1;
    uint64_t datalen = 0;
    if (s) {
      sid = s->id;
      // tx also holds sent but unacknowledged chunks, so gathering starts at tx_sent. With chunks
      // 0-1000 and 1000-2000 and 1200 sent, the first is passed over and the second contributes
      // its last 800 bytes.
      uint64_t pos = s->tx_sent;
      for (auto& c : s->tx) {
        if (nvec == 16) break;
        uint64_t end = c.off + c.data.size();
        if (end <= pos) continue;
        size_t skip = static_cast<size_t>(pos - c.off);
        vec[nvec].base = const_cast<uint8_t*>(c.data.data()) + skip;
        vec[nvec].len = c.data.size() - skip;
        datalen += vec[nvec].len;
        pos = end;
        ++nvec;
      }
      // FIN may be offered only when the gathered bytes reach tx_end, which fails when 16 vectors
      // could not hold the whole queue.
      if (s->fin_queued && s->tx_sent + datalen == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when ngtcp2 took nothing for the stream. Zero is different: it can mean that a lone
    // FIN was accepted.
    ngtcp2_ssize ndatalen = -1;
    uint8_t* out = base + batch_len;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, max_udp, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Left out of the queue until extend_max_stream_data_cb clears the flag; otherwise this
          // loop would pick the stream again at once.
          s->blocked = true;
          unqueue(s);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // We neither finished nor reset this half (it had data queued): the peer stopped
          // reading and ngtcp2 reset it.
          unqueue(s);
          s->peer_stopped(std::nullopt);
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          unqueue(s);
          continue;
        // Not a failure: the packet has room left. batch_len is untouched, so the next round
        // continues in the same place.
        case NGTCP2_ERR_WRITE_MORE:
          if (s && ndatalen >= 0) {
            s->tx_sent += static_cast<uint64_t>(ndatalen);
            // ngtcp2 may take less than was offered, and the FIN goes out only with the final
            // byte.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == datalen) s->fin_sent = true;
            if (!s->send_pending()) unqueue(s);
          }
          continue;
        default:
          // Packets already finished go out before the error is handled.
          send_out();
          handle_error(static_cast<int>(nwrite));
          return;
      }
    }
    if (s && ndatalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == datalen) s->fin_sent = true;
    }
    if (s && s->in_sendq) {
      // round robin between streams with data
      unqueue(s);
      if (s->send_pending() && !s->blocked && s->known) {
        s->in_sendq = true;
        sendq.push_back(s);
      }
    }
    // Nothing is left to write, or congestion control or pacing forbids more for now.
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    bool same_path = batch_len == 0 || ngtcp2_path_eq(&prev.path, &ps.path);
    // With seg at 1200, a packet of 1200 or 300 can join the batch, but one of 1400 or for another
    // path cannot.
    if (batch_len > 0 && (!same_path || n > seg)) {
      // does not fit the running batch: send the batch, then move this packet to the front
      size_t old = batch_len;
      bool ok = send_out();
      // memmove, since the packet and its new place at the front overlap when the old batch was
      // shorter than the packet.
      std::memmove(base, base + old, n);
      if (!ok) {
        // ngtcp2 already counts this packet as written, so it is handed to the endpoint instead of
        // being thrown away.
        ep->hold(base, n, n, ps.path.remote.addr, ps.path.remote.addrlen);
        ep->wait_writable(shared_from_this());
        return;
      }
    }
    if (batch_len == 0) {
      ngtcp2_path_copy(&prev.path, &ps.path);
      seg = n;
    }
    batch_len += n;
    ++npkts;
    ++total;
    // A packet shorter than seg must be the last of its batch. The batch also ends when the buffer
    // has no room for another full packet.
    if (n < seg || batch_len + max_udp > txbuf.size()) {
      if (!send_out()) {
        ep->wait_writable(shared_from_this());
        return;
      }
    }
    if (total >= max_pkts) {
      // let timers and other connections run; continue on the next turn
      if (!send_out()) {
        ep->wait_writable(shared_from_this());
        return;
      }
      // Tells ngtcp2 when this burst left, from which it computes the pacing of the next one.
      ngtcp2_conn_update_pkt_tx_time(conn, ts);
      schedule_flush();
      arm_timer();
      return;
    }
  }
  if (!send_out()) {
    ep->wait_writable(shared_from_this());
    return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// Sets the timer to ngtcp2's next deadline. armed remembers the deadline already set, so an
// unchanged one costs nothing.
void ConnState::arm_timer() {
  if (!open() || !conn) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armed) return;
  armed = exp;
  // UINT64_MAX is ngtcp2's value for no deadline.
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  // Relies on now_ts counting nanoseconds of this same steady_clock.
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  auto self = shared_from_this();
  timer.async_wait(asio::bind_executor(ep->strand, [self, exp](boost::system::error_code ec) {
    // A handler can already be queued when the timer is moved, and then arrives without an error;
    // the comparison discards it.
    if (ec || self->armed != exp) return;
    self->on_timer();
  }));
}

void ConnState::on_timer() {
  // No wait is pending now. Resetting the marker makes arm_timer set the timer again even if the
  // deadline comes back unchanged.
  armed = UINT64_MAX;
  if (!open() || !conn) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Sends the probes or retransmissions that the expiry called for, and normally arms the timer
  // again at the end.
  flush();
}

// Letting go of the last reference closes the connection with code 0. The close is posted, because
// the destructor may run outside the strand, and the job holds conn, not this dying object.
ConnRef::~ConnRef() {
  auto conn = c;
  if (conn->ep) asio::post(conn->ep->strand, [conn] { conn->close_app(0, ""); });
}

// Dropping a send handle ends the stream normally: a FIN is queued behind the data already
// written, unless the half is finished or reset. The job holds r, so the connection is not closed
// by ConnRef before the FIN is queued.
SendHandle::~SendHandle() {
  auto st = s;
  auto r = ref;
  if (!r->c->ep) return;
  asio::post(r->c->ep->strand, [st, r] {
    if (!st->fin_queued && !st->tx_reset && st->known && r->c->open()) {
      st->fin_queued = true;
      r->c->enqueue_send(st.get());
    }
  });
}

RecvHandle::~RecvHandle() {
  auto st = s;
  auto r = ref;
  if (!r->c->ep) return;
  asio::post(r->c->ep->strand, [st, r] {
    // Stopping our receive half leaves the send half alone: the peer's STOP_SENDING only
    // asks it to stop sending to us.
    if (!st->rx_fin && !st->rx_reset && !st->rx_stopped && st->known && r->c->open() && r->c->conn) {
      // From here on recv_stream_data_cb discards arriving bytes and returns only their connection
      // window.
      st->rx_stopped = true;
      st->stop_code = 0;
      // An implied stream does not exist in ngtcp2 yet, so there is nothing to shut down and only
      // the flag is kept.
      if (!st->implied) {
        ngtcp2_conn_shutdown_stream_read(r->c->conn, st->id, 0);
        // STOP_SENDING leaves with the next packet written, so a flush is requested.
        r->c->schedule_flush();
      }
    }
  });
}

}  // namespace detail

}  // namespace vurn_net
