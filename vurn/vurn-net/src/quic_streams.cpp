// Streams: buffering, flow control and the waits of readers, writers and flushes; the
// engine's side of opening and accepting them; the public stream handles.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "quic_engine.hpp"

namespace vurn_net {

namespace detail {

// ---------------------------------------------------------------- streams

void StreamState::consume(size_t n) {
  // Gives the peer credit for `n` bytes the application has taken, on both the stream's window and
  // the connection's. Without the flush the new limits could sit unsent while the peer waits for
  // them. A stream or connection the engine is done with gets no credit.
  if (n == 0) return;
  if (conn && conn->conn && known && conn->open()) {
    ngtcp2_conn_extend_max_stream_offset(conn->conn, id, n);
    ngtcp2_conn_extend_max_offset(conn->conn, n);
    conn->schedule_flush();
  }
}

// Moves buffered bytes into the parked reader's buffer, then decides whether the read is over.
// Safe to call after any change of state: with no reader, or no outcome yet, it leaves the wait as
// it is.
void StreamState::try_complete_reader() {
  if (!reader) return;
  // copy what is buffered
  size_t want = rbuf.size() - rfilled;
  // An exact read of 10 bytes with 4 buffered copies 4, sets `rfilled` to 4 and stays parked.
  // Those 4 are credited at once, so a read larger than the window can still finish.
  size_t n = std::min(want, rx_avail());
  if (n) {
    std::memcpy(rbuf.data() + rfilled, rx.data() + rx_pos, n);
    rx_pos += n;
    rfilled += n;
    consume(n);
    if (rx_pos == rx.size()) {
      rx.clear();
      rx_pos = 0;
      // A burst can leave a large allocation behind; above 256 KiB an emptied buffer asks to give
      // the memory back.
      if (rx.capacity() > (256u << 10)) rx.shrink_to_fit();
    } else if (rx_pos > (64u << 10) && rx_pos * 2 > rx.size()) {
      // Compacts only once more than 64 KiB and over half of the buffer is consumed, so fewer
      // bytes are moved than were read. With 200,000 buffered and 120,000 read, 80,000 move to the
      // front.
      rx.erase(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(rx_pos));
      rx_pos = 0;
    }
  }
  std::optional<Result<size_t>> result;
  // The order of these cases matters. Delivered data wins over a reset, a FIN or a close, so bytes
  // that arrived before the end are still handed out. An empty buffer completes at once.
  if (rexact ? rfilled == rbuf.size() : (rfilled > 0 || rbuf.empty())) {
    result = rfilled;
  } else if (rx_reset) {
    result = std::unexpected(NetError::quic(fmt::format("stream reset by peer (code {})", *rx_reset)));
  } else if (rx_fin) {
    // A FIN is a normal end for a partial read, reported as 0 bytes, but an exact read that is
    // still short fails with `PeerClosed`.
    result = rexact ? Result<size_t>(std::unexpected(NetError::PeerClosed{})) : Result<size_t>(0);
  } else if (rx_stopped) {
    result = std::unexpected(NetError::quic("stream stopped"));
  } else if (!conn || !conn->open()) {
    result = std::unexpected(conn ? conn->end_error() : NetError::quic("connection closed"));
  } else if (!known) {
    result = std::unexpected(NetError::quic("stream closed"));
  }
  if (result) {
    // The waiter is taken out and the span cleared before completing, so nothing here touches the
    // caller's buffer once the caller resumes.
    auto w = std::move(*reader);
    reader.reset();
    rbuf = {};
    w.complete(std::move(*result));
  }
}

// Copies as much of the parked write as the send buffer has room for and completes the write when
// the last byte is copied, not when it is acknowledged. It must run again when acknowledgements
// free room.
void StreamState::pump_writer() {
  if (!writer) return;
  std::optional<Result<void>> result;
  if (tx_stopped) {
    result = std::unexpected(stopped_error());
  } else if (tx_reset) {
    result = std::unexpected(NetError::quic("stream reset"));
  } else if (!conn || !conn->open()) {
    result = std::unexpected(conn ? conn->end_error() : NetError::quic("connection closed"));
  } else if (!known) {
    result = std::unexpected(NetError::quic("stream closed"));
  } else {
    // Counts sent but unacknowledged bytes as well as unsent ones, since both must be kept for
    // resending. With 100 bytes of room and 250 left to write, 100 are queued and 150 wait.
    size_t unacked = tx_end - tx_acked;
    if (unacked < kSendBufferLimit && wdone < wdata.size()) {
      size_t n = std::min(wdata.size() - wdone, kSendBufferLimit - unacked);
      // The chunk owns a copy and records its stream offset, so the caller's memory is no longer
      // needed for these bytes.
      Chunk c{tx_end, std::vector<uint8_t>(wdata.begin() + static_cast<ptrdiff_t>(wdone),
                                           wdata.begin() + static_cast<ptrdiff_t>(wdone + n))};
      tx.push_back(std::move(c));
      tx_end += n;
      wdone += n;
      conn->enqueue_send(this);
    }
    // Also true straight away for an empty write, which queues nothing.
    if (wdone == wdata.size()) result = Result<void>{};
  }
  if (result) {
    auto w = std::move(*writer);
    writer.reset();
    wdata = {};
    w.complete(std::move(*result));
  }
}

// Completes all flush waiters together once every queued byte is acknowledged, or once that can no
// longer happen.
void StreamState::check_flushed() {
  if (flush_waiters.empty()) return;
  std::optional<Result<void>> result;
  if (tx_stopped) {
    // unacknowledged data is not resent once the peer stopped reading
    result = std::unexpected(stopped_error());
  } else if (tx_acked == tx_end) {
    // Tested before the reset and close cases, so data that was fully acknowledged counts as
    // flushed even if the stream or connection ended afterwards.
    result = Result<void>{};
  } else if (tx_reset) {
    result = std::unexpected(NetError::quic("stream reset"));
  } else if (!conn || !conn->open()) {
    result = std::unexpected(conn ? conn->end_error() : NetError::quic("connection closed"));
  }
  if (result) {
    auto ws = std::move(flush_waiters);
    flush_waiters.clear();
    for (auto& w : ws) w.complete(*result);
  }
}

// The error passed in is not used: each wait works out its own result from the stream and
// connection state. The connection's phase must therefore already be a closed one, or waits may
// stay parked.
void StreamState::fail_all(const NetError&) {
  try_complete_reader();
  pump_writer();
  check_flushed();
}

std::shared_ptr<StreamState> ConnState::add_stream(int64_t id, bool local, bool implied) {
  auto s = std::make_shared<StreamState>();
  s->conn = this;
  s->id = id;
  s->local = local;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->implied = implied;
  streams[id] = s;
  // An implied stream does not exist in the engine yet, so its user data is set later, in `adopt`.
  if (!implied) ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  if (!local) {
    if (s->bidi)
      incoming_bi.push_back(s);
    else
      incoming_uni.push_back(s);
    auto self = shared_from_this();
    // Posted rather than called, so accepts are served after the current engine callback. The
    // captured pointer keeps the connection alive until then.
    asio::post(ep->strand, [self] { self->serve_accepts(); });
  }
  return s;
}

// Finds or creates the state for a peer stream. `engine_has_it` tells whether ngtcp2 has the
// stream already; if not, it is created as implied and adopted later.
StreamState* ConnState::remote_opened(int64_t id, bool engine_has_it) {
  auto it = streams.find(id);
  if (it != streams.end()) {
    if (engine_has_it) adopt(*it->second);
    return it->second.get();
  }
  auto& next = next_remote_id[static_cast<size_t>(id & 3)];
  // A frame for stream N opens every lower-numbered stream of its kind (the engine has
  // already checked N against our stream limit).
  for (; next < id; next += 4) add_stream(next, false, true);
  // The maximum keeps the counter from moving back when `id` lies below it.
  next = std::max(next, id + 4);
  return add_stream(id, false, !engine_has_it).get();
}

void ConnState::adopt(StreamState& s) {
  if (!s.implied) return;
  // Cleared first, because `enqueue_send` below refuses implied streams. That call also starts any
  // data or FIN the application queued while the stream was only implied.
  s.implied = false;
  ngtcp2_conn_set_stream_user_data(conn, s.id, &s);
  // What the application did while the engine did not have the stream; applied after
  // the engine's current callback.
  if (s.rx_stopped || s.tx_reset) {
    auto self = shared_from_this();
    asio::post(ep->strand, [self, id = s.id, stop = s.rx_stopped, stop_code = s.stop_code, reset = s.tx_reset,
                            reset_code = s.reset_code] {
      // Time passes before this runs, so the connection may have closed or the stream been
      // forgotten; it is looked up again by ID.
      if (!self->conn || !self->open() || !self->streams.count(id)) return;
      if (stop) ngtcp2_conn_shutdown_stream_read(self->conn, id, stop_code);
      if (reset) ngtcp2_conn_shutdown_stream_write(self->conn, id, reset_code);
      self->schedule_flush();
    });
  }
  enqueue_send(&s);
}

void ConnState::forget(StreamState& s) {
  // Set before the waiters are run, so that a parked write fails with "stream closed" and
  // `consume` stops giving credit to the engine.
  s.known = false;
  // The queue holds raw pointers, so the stream has to leave it before its state can be released.
  std::erase(sendq, &s);
  s.in_sendq = false;
  // The engine drops its references to our buffers now.
  s.tx.clear();
  // Marks nothing as outstanding, which lets flush waiters complete with success unless the peer
  // stopped reading.
  s.tx_acked = s.tx_end;
  s.try_complete_reader();
  s.pump_writer();
  s.check_flushed();
  auto keep = streams.find(s.id);
  if (keep != streams.end()) {
    // A handle may still own the state and read what is left in `rx`. If none does, this copy
    // keeps it alive while the engine's callback, which may still use the pointer, returns.
    auto hold = keep->second;
    streams.erase(keep);
    asio::post(ep->strand, [hold] {});  // released after the current callback returns
  }
}

// Pairs parked accepts with queued streams, one per kind. Handing out comes before the closed
// check, so streams that arrived before the close are still delivered and only an accept with
// nothing queued gets the error.
void ConnState::serve_accepts() {
  // Stream handles share the connection's handle, so with no handle left there is nothing to build
  // them on, and parked accepts fail.
  auto r = ref.lock();
  if (accept_bi_w && !incoming_bi.empty() && r) {
    auto s = incoming_bi.front();
    incoming_bi.pop_front();
    auto w = std::move(*accept_bi_w);
    accept_bi_w.reset();
    w.complete(make_bi(r, s));
  }
  if (accept_uni_w && !incoming_uni.empty() && r) {
    auto s = incoming_uni.front();
    incoming_uni.pop_front();
    auto w = std::move(*accept_uni_w);
    accept_uni_w.reset();
    w.complete(RecvStream(std::shared_ptr<RecvHandle>(new RecvHandle{r, s})));
  }
  if (!open() || !r) {
    auto e = r ? end_error() : NetError::quic("connection closed");
    if (accept_bi_w) {
      auto w = std::move(*accept_bi_w);
      accept_bi_w.reset();
      w.complete(std::unexpected(e));
    }
    if (accept_uni_w) {
      auto w = std::move(*accept_uni_w);
      accept_uni_w.reset();
      w.complete(std::unexpected(e));
    }
  }
}

// Serves open requests in the order they were made, for as long as the engine grants IDs. Call it
// again when the peer raises its stream limit or the connection ends.
void ConnState::retry_opens() {
  auto r = ref.lock();
  while (!open_bi_w.empty()) {
    if (!open() || !r) {
      open_bi_w.front().complete(std::unexpected(r ? end_error() : NetError::quic("connection closed")));
      open_bi_w.pop_front();
      continue;
    }
    int64_t id = -1;
    // User data is null here because the state can only be created once the ID is known;
    // `add_stream` sets it.
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    // The peer's limit is reached. This request and those behind it stay parked, while the other
    // kind, which has its own limit, is still tried.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      open_bi_w.front().complete(std::unexpected(NetError::quic(ngtcp2_strerror(rv))));
      open_bi_w.pop_front();
      continue;
    }
    auto s = add_stream(id, true);
    // Completes in place and pops afterwards, since `complete` needs the waiter's handler and
    // executor.
    open_bi_w.front().complete(make_bi(r, s));
    open_bi_w.pop_front();
  }
  while (!open_uni_w.empty()) {
    if (!open() || !r) {
      open_uni_w.front().complete(std::unexpected(r ? end_error() : NetError::quic("connection closed")));
      open_uni_w.pop_front();
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      open_uni_w.front().complete(std::unexpected(NetError::quic(ngtcp2_strerror(rv))));
      open_uni_w.pop_front();
      continue;
    }
    auto s = add_stream(id, true);
    open_uni_w.front().complete(SendStream(std::shared_ptr<SendHandle>(new SendHandle{r, s})));
    open_uni_w.pop_front();
  }
}

}  // namespace detail

using detail::run_op;
using detail::Waiter;

// ---- streams

int64_t SendStream::id() const noexcept { return h_ ? h_->s->id : -1; }
int64_t RecvStream::id() const noexcept { return h_ ? h_->s->id : -1; }

// The span is not copied up front, so the caller's data must stay valid until the operation
// completes. One write at a time per stream, and none after `finish`.
Task<Result<void>> SendStream::write_all(std::span<const uint8_t> data) {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  auto h = h_;
  auto op = [h, data](Waiter<Result<void>> w) {
    auto& s = *h->s;
    if (s.writer) {
      w.complete(std::unexpected(NetError::quic("stream busy")));
      return;
    }
    if (s.fin_queued) {
      w.complete(std::unexpected(NetError::quic("stream finished")));
      return;
    }
    uint64_t id = w.id;
    s.writer = std::move(w);
    s.wdata = data;
    s.wdone = 0;
    // Runs before parking the hook, because most state needed to finish is at hand; a write that
    // fits or fails completes here and needs no hook.
    s.pump_writer();
    if (s.writer) {
      std::weak_ptr<detail::StreamState> ws = h->s;
      h->ref->c->ep->park(id, [ws] {
        auto st = ws.lock();
        if (!st || !st->writer) return;
        // Cancelling drops only the part not yet copied. Bytes already queued in `tx` stay there
        // and are still sent.
        auto w2 = std::move(*st->writer);
        st->writer.reset();
        st->wdata = {};
        w2.complete(std::unexpected(detail::aborted()));
      });
    }
  };
  co_return co_await run_op<Result<void>>(h->ref->c->ep, std::move(op));
}

void SendStream::finish() {
  if (!h_) return;
  auto h = h_;
  asio::post(h->ref->c->ep->strand, [h] {
    auto& s = *h->s;
    if (s.fin_queued || s.tx_reset || !s.known || !h->ref->c->open()) return;
    // The FIN is only marked here and follows the buffered data. On an implied stream it waits
    // until `adopt` queues the stream.
    s.fin_queued = true;
    h->ref->c->enqueue_send(&s);
  });
}

void SendStream::reset(uint64_t code) {
  if (!h_) return;
  auto h = h_;
  asio::post(h->ref->c->ep->strand, [h, code] {
    auto& s = *h->s;
    auto& c = *h->ref->c;
    if (s.tx_reset) return;
    s.tx_reset = true;
    s.reset_code = code;
    // For an implied stream the engine has nothing to reset yet; the flag and code are kept and
    // `adopt` applies them.
    if (c.conn && c.open() && s.known && !s.implied) {
      ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
      c.schedule_flush();
    }
    std::erase(c.sendq, &s);
    s.in_sendq = false;
    // `tx_reset` is already set, so a parked write now fails with "stream reset".
    s.pump_writer();
    s.check_flushed();
  });
}

// Waits until the data queued so far, and any added meanwhile, is acknowledged. Several tasks may
// wait at once.
Task<Result<void>> SendStream::flushed() {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  auto h = h_;
  auto op = [h](Waiter<Result<void>> w) {
    auto& s = *h->s;
    uint64_t id = w.id;
    s.flush_waiters.push_back(std::move(w));
    std::weak_ptr<detail::StreamState> ws = h->s;
    h->ref->c->ep->park(id, [ws, id] {
      auto st = ws.lock();
      if (!st) return;
      for (auto it = st->flush_waiters.begin(); it != st->flush_waiters.end(); ++it) {
        if (it->id == id) {
          auto w2 = std::move(*it);
          st->flush_waiters.erase(it);
          w2.complete(std::unexpected(detail::aborted()));
          return;
        }
      }
    });
    // Checked after parking, so with nothing outstanding the wait completes right away and takes
    // its hook along.
    s.check_flushed();
  };
  co_return co_await run_op<Result<void>>(h->ref->c->ep, std::move(op));
}

namespace {
// Shared by both reads. The buffer is filled in place on the strand and must stay valid until the
// read completes; a second read meanwhile fails with "stream busy".
Task<Result<size_t>> start_read(std::shared_ptr<detail::RecvHandle> h, std::span<uint8_t> buf, bool exact) {
  return run_op<Result<size_t>>(h->ref->c->ep, [h, buf, exact](Waiter<Result<size_t>> w) {
    auto& s = *h->s;
    if (s.reader) {
      w.complete(std::unexpected(NetError::quic("stream busy")));
      return;
    }
    uint64_t id = w.id;
    s.reader = std::move(w);
    s.rbuf = buf;
    s.rfilled = 0;
    s.rexact = exact;
    s.try_complete_reader();
    if (s.reader) {
      std::weak_ptr<detail::StreamState> ws = h->s;
      h->ref->c->ep->park(id, [ws] {
        auto st = ws.lock();
        if (!st || !st->reader) return;
        auto w2 = std::move(*st->reader);
        st->reader.reset();
        st->rbuf = {};
        w2.complete(std::unexpected(detail::aborted()));
      });
    }
  });
}
}  // namespace

// Returns as soon as there is at least one byte. A result of 0 for a non-empty buffer means the
// peer finished the stream.
Task<Result<size_t>> RecvStream::read_some(std::span<uint8_t> buf) {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  co_return co_await start_read(h_, buf, false);
}

// Succeeds only with the whole buffer filled; if the stream ends sooner it fails, even when some
// bytes were copied.
Task<Result<void>> RecvStream::read_exact(std::span<uint8_t> buf) {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  auto r = co_await start_read(h_, buf, true);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

void RecvStream::stop(uint64_t code) {
  if (!h_) return;
  auto h = h_;
  asio::post(h->ref->c->ep->strand, [h, code] {
    auto& s = *h->s;
    auto& c = *h->ref->c;
    if (s.rx_stopped) return;
    s.rx_stopped = true;
    s.stop_code = code;
    // Counted before the buffer is cleared, as these bytes still occupy the connection's
    // flow-control window.
    size_t dropped = s.rx_avail();
    s.rx.clear();
    s.rx_pos = 0;
    if (c.conn && c.open() && s.known && !s.implied) {
      ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
      // Only the connection's window gets the dropped bytes back, so other streams can use it;
      // this stream expects no more data.
      if (dropped) ngtcp2_conn_extend_max_offset(c.conn, dropped);
      c.schedule_flush();
    }
    s.try_complete_reader();
  });
}

}  // namespace vurn_net
