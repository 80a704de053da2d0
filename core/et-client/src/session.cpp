/*
 * Runs a terminal session on a background thread that owns the connection. EtSession::open
 * connects, completes the handshake and starts a detached Pump, which from then on is the one user
 * of the transport. Caller and pump meet in Shared: write, resize and close queue commands and
 * signal an eventfd, while the pump appends terminal output that the caller drains. Each pass of
 * the pump handles one queued command, or else reads at most one packet and checks the keep-alive.
 * When a read, write or keep-alive fails, the pump dials again and exchanges missed packets with
 * the server, so the session outlives the connection.
 */
#include "et_client/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "et_client/framing.hpp"
#include "et_client/proto.hpp"
#include "et_client/transport.hpp"

namespace et_client::session {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kHandshakeTimeoutMs = 10000;
constexpr auto kInitialResponseWait = 10s;
constexpr int kRunningReadTimeoutMs = 150;
constexpr auto kKeepAliveInterval = 5s;
constexpr int kReconnectAttempts = 8;
// The wait doubles from 250 ms up to 4 s, so eight failed attempts sleep 250, 500, 1000, 2000,
// 4000, 4000 and 4000 ms between them, 15.75 s in all besides the dialling itself.
constexpr auto kFirstBackoff = 250ms;
constexpr auto kMaxBackoff = 4s;
// Output storage that drain_output_with leaves in place for the next output.
constexpr size_t kKeptOutputStorage = 4u << 20;

}  // namespace

// Held by the session and by the pump thread together, so the descriptors stay open until both
// have let go. Each mutex guards the fields below it, and the code here takes no second one while
// it holds the first.
struct Shared {
  std::mutex queue_mu;
  std::deque<SessionCmd> queue;
  // Set by the pump when it ends; from then on enqueue drops commands, since nothing would take
  // them out again.
  bool receiver_gone = false;
  bool sender_gone = false;

  // Counts queued commands and drains; wakes the pump out of its read wait.
  int wake_fd = -1;

  std::mutex output_mu;
  std::vector<uint8_t> output;
  std::vector<uint8_t> spare_output;  // empty; storage for the next output

  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};

  // A duplicate of the current socket, shut down by close() to wake a blocked pump.
  std::mutex shutdown_mu;
  int shutdown_fd = -1;

  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (shutdown_fd >= 0) ::close(shutdown_fd);
  }

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }

  // The command is in the queue before the wake is sent. A pump that has just found the queue
  // empty therefore finds the eventfd readable when it starts to wait, and returns to the queue at
  // once.
  void enqueue(SessionCmd cmd) {
    {
      std::lock_guard lock(queue_mu);
      if (receiver_gone) return;
      queue.push_back(std::move(cmd));
    }
    wake();
  }
};

namespace {

int dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Waits on the wake descriptor until `until`; returns early only once `stop` is set.
void sleep_unless_stopped(const Shared& shared, Clock::time_point until) {
  while (!shared.stop.load()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{shared.wake_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(shared.wake_fd, &count, sizeof count);
    }
  }
}

class Pump {
 public:
  Pump(std::shared_ptr<Shared> shared, transport::EtTransport transport)
      : shared_(std::move(shared)), transport_(std::move(transport)) {}

  void run();

 private:
  bool handle_input(const SessionCmd& cmd);
  // Re-establishes the connection after `error`; false when the session must end.
  bool recover(const EtError& error);
  std::expected<void, EtError> attempt();
  void reset_keepalive() {
    keepalive_deadline_ = Clock::now() + kKeepAliveInterval;
    keepalive_outstanding_ = false;
  }
  // The size is tested before a read, so output can pass the limit by what one packet adds.
  // Exactly kOutputHighWater bytes do not pause the pump.
  bool output_over_limit() {
    std::lock_guard lock(shared_->output_mu);
    return shared_->output.size() > kOutputHighWater;
  }

  std::shared_ptr<Shared> shared_;
  transport::EtTransport transport_;
  Clock::time_point keepalive_deadline_;
  // True from a successful KEEP_ALIVE write until the server's KEEP_ALIVE arrives or a recovery
  // starts the cycle afresh.
  bool keepalive_outstanding_ = false;
};

// One pass takes one command or makes one read. The eventfd merges several wakes into one count,
// so each handled command goes back to the top, and the queue is empty before the pump waits on
// anything.
void Pump::run() {
  pthread_setname_np(pthread_self(), "et-pump");
  transport_.wake_fd = shared_->wake_fd;
  reset_keepalive();
  bool paused = false;
  while (true) {
    // 1. Commands first, without waiting.
    std::optional<SessionCmd> cmd;
    bool senders_gone = false;
    {
      std::lock_guard lock(shared_->queue_mu);
      if (!shared_->queue.empty()) {
        cmd = std::move(shared_->queue.front());
        shared_->queue.pop_front();
      } else {
        // Looked at only when the queue is empty, so commands queued earlier are taken first.
        senders_gone = shared_->sender_gone;
      }
    }
    if (cmd) {
      if (std::holds_alternative<SessionCmd::Close>(cmd->kind)) {
        transport_.stream.shutdown_both();
        break;
      }
      if (!handle_input(*cmd)) break;
      continue;
    }
    if (senders_gone) {
      transport_.stream.shutdown_both();
      break;
    }

    // Undrained output above the limit: stop reading until the caller drains. The
    // keep-alive check waits too, so the pause is not taken for a lost link.
    if (output_over_limit()) {
      paused = true;
      pollfd p{shared_->wake_fd, POLLIN, 0};
      if (::poll(&p, 1, kRunningReadTimeoutMs) > 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(shared_->wake_fd, &count, sizeof count);
      }
      continue;
    }
    if (paused) {
      paused = false;
      // The deadline ran on during the pause, so it gets a full interval again. A KEEP_ALIVE that
      // was unanswered stays outstanding, as its reply may still be waiting unread in the socket.
      keepalive_deadline_ = Clock::now() + kKeepAliveInterval;
    }

    // 2. One read (waits at most the read timeout, less when a command arrives).
    auto packet = transport_.try_read_packet();
    // An empty result is not an error: the wait timed out, was cut short by a wake, or brought
    // only part of a frame. The pass then goes on to the keep-alive check.
    if (!packet) {
      if (!recover(packet.error())) break;
      reset_keepalive();
      continue;
    }
    if (*packet) {
      switch ((*packet)->header) {
        case framing::KEEP_ALIVE: keepalive_outstanding_ = false; break;
        case framing::TERMINAL_BUFFER: {
          auto view = proto::decode_terminal_buffer_view((*packet)->payload);
          // A payload that fails to decode or carries no bytes is skipped and the session goes on.
          if (view && *view && !(*view)->empty()) {
            std::lock_guard lock(shared_->output_mu);
            shared_->output.insert(shared_->output.end(), (*view)->begin(), (*view)->end());
          }
          // Terminal data postpones the next check but does not clear the outstanding flag; that
          // takes a KEEP_ALIVE packet.
          keepalive_deadline_ = Clock::now() + kKeepAliveInterval;
          break;
        }
        default: break;
      }
    }

    // 3. Keep-alive.
    if (Clock::now() < keepalive_deadline_) continue;
    // With a quiet link, KEEP_ALIVE goes out after 5 s, and if no reply has come when the deadline
    // passes again at 10 s, the link is treated as lost. Moving the deadline before the test gives
    // the reply that full interval.
    keepalive_deadline_ = Clock::now() + kKeepAliveInterval;
    if (keepalive_outstanding_) {
      if (!recover(EtError(IoError::timed_out("keepalive not acknowledged within one interval")))) break;
      reset_keepalive();
      continue;
    }
    if (auto w = transport_.write_packet(framing::KEEP_ALIVE, {}); w) {
      keepalive_outstanding_ = true;
    } else {
      if (!recover(w.error())) break;
      reset_keepalive();
    }
  }

  {
    // The flag and the clearing share one lock, so no command can slip into the queue after it has
    // been emptied.
    std::lock_guard lock(shared_->queue_mu);
    shared_->receiver_gone = true;
    shared_->queue.clear();
  }
  {
    std::lock_guard lock(shared_->shutdown_mu);
    if (shared_->shutdown_fd >= 0) ::close(shared_->shutdown_fd);
    shared_->shutdown_fd = -1;
  }
  transport_.stream.reset();
  // Stored last, after the final append to the output. A caller that sees is_closed() return true
  // can drain once more and has everything.
  shared_->closed.store(true);
}

bool Pump::handle_input(const SessionCmd& cmd) {
  // Starts out as success, so a command that is neither input nor resize counts as done.
  std::expected<void, EtError> w;
  bool is_input = false;
  if (const auto* in = std::get_if<SessionCmd::Input>(&cmd.kind)) {
    is_input = true;
    std::vector<uint8_t> payload;
    proto::encode(proto::TerminalBuffer{in->bytes}, payload);
    w = transport_.write_packet(framing::TERMINAL_BUFFER, payload);
  } else if (const auto* rs = std::get_if<SessionCmd::Resize>(&cmd.kind)) {
    // Rows come before columns here, while resize() takes columns first.
    proto::TerminalInfo info{rs->rows, rs->cols, rs->pixel_width, rs->pixel_height};
    w = transport_.write_packet(framing::TERMINAL_INFO, proto::encode(info));
  }
  if (w) {
    if (is_input) keepalive_deadline_ = Clock::now() + kKeepAliveInterval;
    return true;
  }
  // The packet is not written again after a recovery. write_packet had already counted it and put
  // it in the backup, from which attempt() resends whatever the server reports as not received.
  if (!recover(w.error())) return false;
  reset_keepalive();
  return true;
}

// The first attempt follows at once and waits come only between attempts. A Crypto error or an
// invalidated session ends it early, as does stop, which is tested before each attempt and also
// cuts the sleep short.
bool Pump::recover(const EtError& error) {
  transport_.stream.shutdown_both();
  if (error.is<EtError::Crypto>()) return false;
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  for (int i = 1; i <= kReconnectAttempts; ++i) {
    if (shared_->stop.load()) return false;
    auto r = attempt();
    if (r) return true;
    if (r.error().is<EtError::SessionInvalidated>()) return false;
    if (i < kReconnectAttempts) {
      sleep_unless_stopped(*shared_, Clock::now() + backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
  }
  return false;
}

// Works on a local socket and leaves transport_ unchanged until both catch-up buffers have been
// exchanged. A failure on the way thus leaves the sequence numbers and the backup as they were,
// and the next attempt can start over.
std::expected<void, EtError> Pump::attempt() {
  auto s = transport::dial(transport_.host, transport_.port);
  if (!s) return std::unexpected(EtError(s.error()));
  s->set_nodelay();
  s->set_read_timeout(kHandshakeTimeoutMs);
  // The exchange's writes are bounded as its reads are, so a server that accepts and
  // then stops reading cannot hold the pump (and with it close()) forever.
  timeval send_limit{kHandshakeTimeoutMs / 1000, 0};
  ::setsockopt(s->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  transport::SocketStream stream(s->fd());

  if (auto w = framing::write_proto(stream, proto::ConnectRequest{transport_.client_id, proto::kProtocolVersion}); !w)
    return std::unexpected(EtError(w.error()));
  auto resp = framing::read_proto<proto::ConnectResponse>(stream);
  if (!resp) return std::unexpected(EtError(resp.error()));
  // A response without a status becomes -1 and is rejected. Unlike open(), which also takes status
  // 1, a reconnect accepts nothing but 2.
  const int32_t status = resp->status.value_or(-1);
  if (status == 3) return std::unexpected(EtError(EtError::SessionInvalidated{resp->error.value_or("")}));
  if (status != 2) return std::unexpected(EtError(EtError::ConnectRejected{status, resp->error.value_or("")}));

  // The header field is a signed 32-bit number, so only the low 32 bits of the count are sent.
  const auto ours = static_cast<int32_t>(static_cast<uint32_t>(transport_.reader_sequence));
  if (auto w = framing::write_proto(stream, proto::SequenceHeader{ours}); !w) return std::unexpected(EtError(w.error()));
  auto theirs = framing::read_proto<proto::SequenceHeader>(stream);
  if (!theirs) return std::unexpected(EtError(theirs.error()));
  // A missing or negative number counts as 0, which asks for every packet written so far and
  // succeeds only if all of them are still in the backup.
  const uint64_t p = theirs->sequence_number && *theirs->sequence_number >= 0 ? *theirs->sequence_number : 0;

  auto lost = transport_.recover_backup_for_peer(p);
  if (!lost) return std::unexpected(lost.error());
  if (auto w = framing::write_proto(stream, proto::CatchupBuffer{std::move(*lost)}); !w)
    return std::unexpected(EtError(w.error()));
  auto catchup = framing::read_proto<proto::CatchupBuffer>(stream);
  if (!catchup) return std::unexpected(EtError(catchup.error()));

  // The caught-up packets are counted here, all at once; try_read_packet therefore does not count
  // them when it hands them out of pending.
  transport_.reader_sequence += catchup->buffer.size();
  for (auto& entry : catchup->buffer) transport_.pending.push_back(std::move(entry));
  // Bytes of an unfinished frame from the old connection must not be joined to the first bytes of
  // the new one.
  transport_.assembler.clear();

  // A zero timeval removes the send limit again, so it does not apply to the running session.
  timeval no_limit{0, 0};
  ::setsockopt(s->fd(), SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof no_limit);
  transport_.stream = std::move(*s);
  transport_.set_read_timeout(kRunningReadTimeoutMs);

  int dup = dup_cloexec(transport_.stream.fd());
  if (dup >= 0) {
    // The lock keeps close() from calling shutdown on a descriptor number that has just been
    // closed here.
    std::lock_guard lock(shared_->shutdown_mu);
    if (shared_->shutdown_fd >= 0) ::close(shared_->shutdown_fd);
    shared_->shutdown_fd = dup;
  }
  return {};
}

}  // namespace

// The connect exchange is plain and carries the client id but not the passkey; encryption starts
// with INITIAL_PAYLOAD. The pump starts only after the server's INITIAL_RESPONSE has reported no
// error, so every failure up to then is returned to the caller.
std::expected<EtSession, EtError> EtSession::open(const std::string& host, uint16_t port,
                                                  const std::string& client_id, const std::string& passkey) {
  auto s = transport::dial(host, port);
  if (!s) return std::unexpected(EtError(s.error()));
  s->set_nodelay();
  s->set_read_timeout(kHandshakeTimeoutMs);
  {
    transport::SocketStream stream(s->fd());
    if (auto w = framing::write_proto(stream, proto::ConnectRequest{client_id, proto::kProtocolVersion}); !w)
      return std::unexpected(EtError(w.error()));
    auto resp = framing::read_proto<proto::ConnectResponse>(stream);
    if (!resp) return std::unexpected(EtError(resp.error()));
    const int32_t status = resp->status.value_or(-1);
    if (status != 1 && status != 2) {
      return std::unexpected(EtError(EtError::ConnectRejected{status, resp->error.value_or("")}));
    }
  }
  if (passkey.size() != crypto::kKeyBytes) {
    return std::unexpected(EtError(EtCryptoError{EtCryptoError::KeyLength{passkey.size()}}));
  }
  auto t = transport::EtTransport::create(host, port, client_id, passkey, std::move(*s));
  if (!t) return std::unexpected(t.error());

  proto::InitialPayload payload;
  payload.jumphost = false;
  if (auto w = t->write_packet(framing::INITIAL_PAYLOAD, proto::encode(payload)); !w) return std::unexpected(w.error());

  // One deadline covers the whole loop, so a server that sends a frame in small pieces cannot
  // stretch the wait.
  const auto deadline = Clock::now() + kInitialResponseWait;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Kept at 1 ms or more because poll takes a negative timeout as an endless wait.
    t->read_timeout_ms = static_cast<int>(std::max<int64_t>(left, 1));
    auto packet = t->try_read_packet();
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) {
      if (Clock::now() >= deadline) {
        return std::unexpected(EtError(IoError::timed_out("timed out waiting for INITIAL_RESPONSE")));
      }
      continue;
    }
    // The first complete packet has to be INITIAL_RESPONSE; any other header fails the opening.
    if ((*packet)->header != framing::INITIAL_RESPONSE) {
      return std::unexpected(EtError(EtError::UnexpectedHeader{(*packet)->header}));
    }
    auto init = proto::decode<proto::InitialResponse>((*packet)->payload);
    if (!init) return std::unexpected(EtError(EtError::Decode{init.error()}));
    if (init->error && !init->error->empty()) return std::unexpected(EtError(EtError::InitError{*init->error}));
    break;
  }
  t->set_read_timeout(kRunningReadTimeoutMs);

  auto shared = std::make_shared<Shared>();
  shared->shutdown_fd = dup_cloexec(t->stream.fd());
  if (shared->shutdown_fd < 0) return std::unexpected(EtError(IoError::os(errno)));
  // Non-blocking, so a read with no wake pending returns instead of hanging the pump.
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return std::unexpected(EtError(IoError::os(errno)));
  try {
    auto pump = std::make_unique<Pump>(shared, std::move(*t));
    // The thread is detached and owns its Pump, so nobody joins it. Failure to start a thread is
    // thrown as system_error and turned into a returned error.
    std::thread([p = std::move(pump)] { p->run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(EtError(IoError{IoError::Kind::Os, e.what(), e.code().value()}));
  }
  return EtSession(std::move(shared));
}

EtSession::EtSession(EtSession&&) noexcept = default;

// The session being replaced is closed first; otherwise its pump would run on with no owner to
// stop it.
EtSession& EtSession::operator=(EtSession&& o) noexcept {
  if (this != &o) {
    if (shared_) close();
    shared_ = std::move(o.shared_);
  }
  return *this;
}

// Does not wait for the pump, which ends on its own and keeps Shared alive until then.
EtSession::~EtSession() {
  if (!shared_) return;
  close();
  std::lock_guard lock(shared_->queue_mu);
  shared_->sender_gone = true;
}

// The bytes are copied, so the caller may reuse its buffer at once. Success is not reported: on a
// closed session the input is dropped silently.
void EtSession::write(std::span<const uint8_t> bytes) {
  if (!shared_) return;
  shared_->enqueue(SessionCmd{SessionCmd::Input{std::vector<uint8_t>(bytes.begin(), bytes.end())}});
}

void EtSession::resize(uint16_t cols, uint16_t rows, uint16_t pixel_width, uint16_t pixel_height) {
  if (!shared_) return;
  shared_->enqueue(SessionCmd{SessionCmd::Resize{cols, rows, pixel_width, pixel_height}});
}

std::vector<uint8_t> EtSession::drain_output() {
  if (!shared_) return {};
  std::vector<uint8_t> out;
  bool was_over = false;
  {
    std::lock_guard lock(shared_->output_mu);
    out.swap(shared_->output);
    was_over = out.size() > kOutputHighWater;
  }
  // A pump paused on undrained output resumes reading at once.
  if (was_over) shared_->wake();
  return out;
}

// The callback runs once on each call, with an empty span if there is no output, and without the
// lock, so the pump can go on appending meanwhile. The span is valid only during the callback.
void EtSession::drain_output_with(const std::function<void(std::span<const uint8_t>)>& take) {
  if (!shared_) return take({});
  // The output changes places with a spare buffer, so that the copy is made outside
  // the lock and the storage of both goes on being used.
  std::vector<uint8_t> taken;
  bool was_over = false;
  {
    std::lock_guard lock(shared_->output_mu);
    taken.swap(shared_->output);
    shared_->output.swap(shared_->spare_output);
    was_over = taken.size() > kOutputHighWater;
  }
  if (was_over) shared_->wake();
  take(taken);
  // The spare becomes the live output buffer at the next drain, so it has to be empty or old bytes
  // would be delivered twice.
  taken.clear();
  // A burst's worth of storage is given back.
  if (taken.capacity() > kKeptOutputStorage) return;
  std::lock_guard lock(shared_->output_mu);
  // Only the larger storage is kept. The lock is released before the smaller one, now in taken, is
  // freed.
  if (shared_->spare_output.capacity() < taken.capacity()) shared_->spare_output.swap(taken);
}

bool EtSession::is_closed() const { return !shared_ || shared_->closed.load(); }

// The order matters: stop is set before the socket is shut down, so when the shutdown makes a read
// or write fail, recover() gives up instead of dialling again. Shutting down the duplicate acts on
// the same connection as the pump's own descriptor. Returns without waiting for the pump, and may
// be called repeatedly.
void EtSession::close() {
  if (!shared_) return;
  shared_->stop.store(true);
  shared_->enqueue(SessionCmd{SessionCmd::Close{}});
  std::lock_guard lock(shared_->shutdown_mu);
  if (shared_->shutdown_fd >= 0) ::shutdown(shared_->shutdown_fd, SHUT_RDWR);
}

}  // namespace et_client::session
