#include "ssh_bootstrap/shell_session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "libssh_util.hpp"

namespace ssh_bootstrap::shell {

struct ShellSession::Shared {
  std::mutex mutex;
  ByteBuffer output;
  std::deque<ShellCmd> commands;
  bool listening = true;  // false once the pump has left its loop
  bool throttled = false; // the pump stopped taking data until the caller drains
  size_t cap = ShellSession::kOutputCap;
  int wake_fd = -1;
  int socket_fd = -1;

  Shared() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  // Queues a command unless the pump has stopped listening.
  void push(ShellCmd cmd) {
    {
      std::lock_guard lock(mutex);
      if (!listening) return;
      commands.push_back(std::move(cmd));
    }
    wake();
  }
};

namespace {

using Shared = ShellSession::Shared;

struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// Everything the pump thread owns.
class Pump {
 public:
  Pump(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> closed, Connection connection,
       ChannelPtr channel)
      : shared_(std::move(shared)),
        closed_(std::move(closed)),
        connection_(std::move(connection)),
        channel_(std::move(channel)) {}

  void run();

 private:
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
    return static_cast<Pump*>(user)->take(static_cast<const uint8_t*>(data), len);
  }
  static void on_eof(ssh_session, ssh_channel, void* user) { static_cast<Pump*>(user)->ended_ = true; }
  static void on_close(ssh_session, ssh_channel, void* user) { static_cast<Pump*>(user)->ended_ = true; }
  static void on_exit_status(ssh_session, ssh_channel, int, void* user) { static_cast<Pump*>(user)->exit_seen(); }
  static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* user) {
    static_cast<Pump*>(user)->exit_seen();
  }
  static int on_wake(socket_t fd, int, void*) {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    return 0;
  }

  // Appends channel data unless the undrained output is at its cap; what is not taken
  // stays in libssh's channel buffer and holds the window shut.
  int take(const uint8_t* data, uint32_t len) {
    std::lock_guard lock(shared_->mutex);
    // At the cap (or out of memory) nothing is taken; libssh keeps it.
    if (shared_->output.size() >= shared_->cap || !shared_->output.append({data, len})) {
      shared_->throttled = true;
      return 0;
    }
    return static_cast<int>(len);
  }

  void exit_seen() {
    // The exit status ends the shell, but a server may still send terminal output after
    // it: keep taking data until end of file or close, for a short while.
    if (!exit_by_) exit_by_ = Clock::now() + ShellSession::kAfterExitStatus;
  }

  // After a drain below the cap: take what libssh kept while the pump was throttled.
  void resume_if_drained() {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->throttled || shared_->output.size() >= shared_->cap) return;
      shared_->throttled = false;
    }
    std::vector<uint8_t> buf(64 * 1024);
    for (int is_stderr : {0, 1}) {
      while (true) {
        const int n = ssh_channel_read_nonblocking(channel_.get(), buf.data(), static_cast<uint32_t>(buf.size()),
                                                   is_stderr);
        if (n <= 0) break;
        std::lock_guard lock(shared_->mutex);
        if (!shared_->output.append({buf.data(), static_cast<size_t>(n)})) {
          shared_->throttled = true;  // the bytes are lost: no memory for them
          return;
        }
        if (shared_->output.size() >= shared_->cap) {
          shared_->throttled = true;
          return;
        }
      }
    }
  }

  // Sends what the server's window allows; false when the channel refused a write.
  bool write_pending() {
    while (out_off_ < out_.size()) {
      const uint32_t window = ssh_channel_window_size(channel_.get());
      if (window == 0) break;
      const size_t n = std::min<size_t>({out_.size() - out_off_, window, 1u << 20});
      const int w = ssh_channel_write(channel_.get(), out_.data() + out_off_, static_cast<uint32_t>(n));
      if (w < 0) return false;
      if (w == 0) break;
      out_off_ += static_cast<size_t>(w);
    }
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
    }
    return true;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> closed_;
  Connection connection_;
  ChannelPtr channel_;
  std::vector<uint8_t> out_;
  size_t out_off_ = 0;
  bool ended_ = false;
  std::optional<Clock::time_point> exit_by_;
};

void Pump::run() {
  ssh_session s = connection_.session();
  ssh_set_blocking(s, 0);
  ssh_channel_callbacks_struct cb{};
  cb.userdata = this;
  cb.channel_data_function = &Pump::on_data;
  cb.channel_eof_function = &Pump::on_eof;
  cb.channel_close_function = &Pump::on_close;
  cb.channel_exit_status_function = &Pump::on_exit_status;
  cb.channel_exit_signal_function = &Pump::on_exit_signal;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(channel_.get(), &cb);

  ssh_event event = ssh_event_new();
  if (event != nullptr) {
    ssh_event_add_session(event, s);
    ssh_event_add_fd(event, shared_->wake_fd, POLLIN, &Pump::on_wake, nullptr);
  }
  bool running = event != nullptr;
  while (running) {
    std::deque<ShellCmd> commands;
    {
      std::lock_guard lock(shared_->mutex);
      commands.swap(shared_->commands);
    }
    for (auto& cmd : commands) {
      if (auto* w = std::get_if<ShellCmd::Write>(&cmd.value)) {
        out_.insert(out_.end(), w->bytes.begin(), w->bytes.end());
      } else if (const auto* r = std::get_if<ShellCmd::Resize>(&cmd.value)) {
        // A failed window change is not fatal.
        ssh_channel_change_pty_size(channel_.get(), static_cast<int>(r->columns), static_cast<int>(r->rows));
      } else {
        running = false;
      }
    }
    if (!running) break;
    if (!write_pending()) break;
    resume_if_drained();
    if (ended_ || ssh_channel_is_closed(channel_.get()) || !ssh_is_connected(s)) break;
    if (exit_by_ && Clock::now() >= *exit_by_) break;
    const int rc = ssh_event_dopoll(event, exit_by_ ? detail::remaining_ms(exit_by_) : -1);
    if (rc == SSH_ERROR && !ssh_is_connected(s)) break;
  }
  ssh_remove_channel_callbacks(channel_.get(), &cb);
  if (event != nullptr) {
    ssh_event_remove_fd(event, shared_->wake_fd);
    ssh_event_remove_session(event, s);
    ssh_event_free(event);
  }
  {
    // Every byte that arrived is in the buffer before the flag says the shell ended.
    std::lock_guard lock(shared_->mutex);
    shared_->listening = false;
    shared_->commands.clear();
  }
  closed_->store(true, std::memory_order_release);
}

}  // namespace

std::expected<std::unique_ptr<ShellSession>, SshError> ShellSession::open(ShellParams p) {
  auto rt = Runtime::build();
  if (!rt) return std::unexpected(SshError::Connect{rt.error()});
  auto cell = std::make_shared<ObservedHostKey>();
  auto conn = (*rt)->block_on<Connection>(
      p.timeout_secs, [&](const std::shared_ptr<Cancel>& cancel) -> std::expected<Connection, SshError> {
        auto c = p.jump ? connect_via_jump(*p.jump, p.host, p.port, p.expected_host_key, cell, cancel)
                        : connect(p.host, p.port, p.expected_host_key, cell, cancel);
        if (!c) return c;
        auto a = with_watched(*c, *cancel, [&] { return authenticate(c->session(), p.user, p.auth, {}, true); });
        if (!a) return std::unexpected(a.error());
        return c;
      });
  if (!conn) return std::unexpected(conn.error());
  return spawn(std::move(*rt), std::move(*conn), cell->get(), p.term, p.columns, p.rows, p.timeout_secs);
}

std::expected<std::unique_ptr<ShellSession>, SshError> ShellSession::spawn(
    std::unique_ptr<Runtime> runtime, Connection connection, std::optional<std::string> fingerprint,
    const std::string& term, uint32_t columns, uint32_t rows, uint64_t timeout_secs) {
  ssh_session s = connection.session();
  auto channel = runtime->block_on<ChannelPtr>(
      timeout_secs, [&](const std::shared_ptr<Cancel>& cancel) -> std::expected<ChannelPtr, SshError> {
        return with_watched(connection, *cancel, [&]() -> std::expected<ChannelPtr, SshError> {
          ChannelPtr ch(ssh_channel_new(s));
          if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK)
            return std::unexpected(SshError::Exec{detail::ssh_error_text(s)});
          // A server that refuses the terminal or the shell is not an error here: the
          // shell then simply ends, or runs without a terminal.
          auto refused = [&] { return ssh_get_error_code(s) == SSH_REQUEST_DENIED && ssh_is_connected(s); };
          if (ssh_channel_request_pty_size(ch.get(), term.c_str(), static_cast<int>(columns),
                                           static_cast<int>(rows)) != SSH_OK &&
              !refused())
            return std::unexpected(SshError::Exec{detail::ssh_error_text(s)});
          if (ssh_channel_request_shell(ch.get()) != SSH_OK && !refused())
            return std::unexpected(SshError::Exec{detail::ssh_error_text(s)});
          return ch;
        });
      });
  if (!channel) return std::unexpected(channel.error());

  std::unique_ptr<ShellSession> session(new ShellSession());
  session->runtime_ = std::move(runtime);
  session->fingerprint_ = std::move(fingerprint);
  session->shared_ = std::make_shared<Shared>();
  session->shared_->socket_fd = connection.fd();
  session->closed_ = std::make_shared<std::atomic<bool>>(false);
  auto pump = std::make_unique<Pump>(session->shared_, session->closed_, std::move(connection), std::move(*channel));
  try {
    session->pump_ = std::thread([p = std::move(pump)] { p->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(SshError::Exec{e.what()});
  }
  return session;
}

ShellSession::~ShellSession() {
  if (shared_) {
    {
      // While the pump listens it has not closed the socket yet.
      std::lock_guard lock(shared_->mutex);
      if (shared_->listening) {
        shared_->commands.push_back({ShellCmd::Close{}});
        // Shutting the socket also ends output that libssh holds for a peer that
        // stopped reading.
        if (shared_->socket_fd >= 0) ::shutdown(shared_->socket_fd, SHUT_RDWR);
      }
    }
    shared_->wake();
  }
  if (pump_.joinable()) pump_.join();
  runtime_.reset();
}

void ShellSession::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  shared_->push({ShellCmd::Write{{bytes.begin(), bytes.end()}}});
}

void ShellSession::set_output_cap(size_t bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->cap = bytes;
  }
  shared_->wake();
}

void ShellSession::resize(uint32_t columns, uint32_t rows) { shared_->push({ShellCmd::Resize{columns, rows}}); }

ByteBuffer ShellSession::drain_output() {
  ByteBuffer out;
  bool wake = false;
  {
    std::lock_guard lock(shared_->mutex);
    out = std::move(shared_->output);
    shared_->output = ByteBuffer();
    wake = shared_->throttled && shared_->listening;
  }
  if (wake) shared_->wake();
  return out;
}

}  // namespace ssh_bootstrap::shell
