#include "ssh_bootstrap/connection.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "brolvane/common/log.hpp"
#include "libssh_util.hpp"

namespace ssh_bootstrap {
namespace log = brolvane::common::log;

namespace {

struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (s == nullptr) return;
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

using detail::ssh_error_text;

// A socket connected to host:port (each resolved address in turn), non-blocking.
std::expected<int, SshError> tcp_connect(const std::string& host, uint16_t port, Cancel& cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai == EAI_NONAME || gai == EAI_FAIL || gai == EAI_NODATA || gai == EAI_ADDRFAMILY) {
    // Loopback-only machines: AI_ADDRCONFIG may hide every address.
    hints.ai_flags = 0;
    gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (gai != 0) return std::unexpected(SshError::Connect{fmt::format("resolve {}: {}", host, gai_strerror(gai))});
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  std::string last = fmt::format("resolve {}: no address", host);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel.wait_fd(), POLLIN, 0}};
      int n;
      do {
        n = ::poll(p, 2, cancel.remaining_ms());
      } while (n < 0 && errno == EINTR);
      if (n == 0 || (p[1].revents & POLLIN) != 0) {
        ::close(fd);
        return std::unexpected(SshError::Timeout{});
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err == 0) {
      // Small packets (keystrokes, SFTP requests waiting for their answer) go out at once
      // instead of waiting for the peer's delayed acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    char addr[NI_MAXHOST] = "?";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
    last = fmt::format("connect to {} port {}: {}", addr, port, std::strerror(err));
    ::close(fd);
  }
  return std::unexpected(SshError::Connect{last});
}

// Runs the SSH client protocol over `fd` (taken over) up to the end of key exchange,
// then checks the server's key.
std::expected<SessionPtr, SshError> handshake(const std::string& host, uint16_t port, int fd,
                                              const ClientHandler& handler, Cancel& cancel) {
  // libssh never closes a socket it was handed: ours until a Connection takes it.
  struct FdGuard {
    int fd;
    Cancel& cancel;
    ~FdGuard() {
      if (fd >= 0) {
        cancel.unwatch(fd);
        ::close(fd);
      }
    }
  } guard{fd, cancel};
  SessionPtr s(ssh_new());
  if (!s) return std::unexpected(SshError::Connect{"cannot create an SSH session"});
  int off = 0;
  unsigned int uport = port;
  // No ssh_config file is read: a ProxyCommand or Match exec there must never run.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &off);
  // The host keys are checked against the caller's fingerprint only, never against
  // OpenSSH's known_hosts files (which would also steer the host-key algorithm).
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &uport);
#if defined(__x86_64__)
  // With AES instructions, AES-GCM costs both ends a fraction of ChaCha20-Poly1305 per
  // byte (libssh's first choice): it goes first there, the rest of libssh's list after.
  if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul")) {
    constexpr const char* kCiphers =
        "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
    ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  }
#endif
  // libssh's own wait limit is kept beyond the caller's deadline; the deadline ends waits.
  long limit = cancel.remaining_ms() < 0 ? 365L * 24 * 3600 : cancel.remaining_ms() / 1000 + 5;
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &limit);
  socket_t sock = fd;
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);
  cancel.watch(fd);

  // The session must go before its socket is closed (guard is destroyed last).
  if (ssh_connect(s.get()) != SSH_OK) {
    SshError e = SshError::Connect{ssh_error_text(s.get())};
    s.reset();
    return std::unexpected(e);
  }
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s.get(), &key) != SSH_OK) {
    SshError e = SshError::Connect{ssh_error_text(s.get())};
    s.reset();
    return std::unexpected(e);
  }
  bool accepted = handler.check_server_key(key);
  ssh_key_free(key);
  if (!accepted) {
    s.reset();
    if (auto mismatch = host_key_mismatch(handler.expected, *handler.observed)) return std::unexpected(*mismatch);
    return std::unexpected(SshError::Connect{"server host key rejected"});
  }
  guard.fd = -1;
  return s;
}

// Carries bytes between one end of a socket pair and a direct-tcpip channel of the
// jump session. Owns the jump session from its start to its end.
class JumpPump {
 public:
  JumpPump(SessionPtr jump, int jump_fd, ssh_channel channel, int local_fd, std::shared_ptr<Cancel> cancel)
      : jump_(std::move(jump)), jump_fd_(jump_fd), channel_(channel), fd_(local_fd), cancel_(std::move(cancel)) {
    thread_ = std::thread([this] { run(); });
  }
  ~JumpPump() {
    // The target side closes its end first; the pump sees end of file and finishes.
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ssh_channel_free(channel_);
    jump_.reset();
    cancel_->unwatch(jump_fd_);
    ::close(jump_fd_);
  }

 private:
  void run() {
    char buf[16384];
    std::string pending;
    size_t off = 0;
    bool channel_eof = false;
    while (true) {
      bool progressed = false;
      if (pending.size() == off && !channel_eof) {
        int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 0);
        if (n == SSH_ERROR) break;
        if (n > 0) {
          pending.assign(buf, static_cast<size_t>(n));
          off = 0;
          progressed = true;
        } else if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
          channel_eof = true;
          ::shutdown(fd_, SHUT_WR);
        }
      }
      if (pending.size() > off) {
        ssize_t w = ::send(fd_, pending.data() + off, pending.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          off += static_cast<size_t>(w);
          progressed = true;
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          break;
        }
      }
      if (progressed) continue;
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (pending.size() > off ? POLLOUT : 0)), 0},
                     {jump_fd_, POLLIN, 0}};
      int n = ::poll(p, 2, 200);
      if (n < 0 && errno != EINTR) break;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (r > 0 && ssh_channel_write(channel_, buf, static_cast<uint32_t>(r)) == SSH_ERROR) break;
      }
    }
    if (ssh_channel_is_open(channel_)) {
      ssh_channel_send_eof(channel_);
      ssh_channel_close(channel_);
    }
  }

  SessionPtr jump_;
  int jump_fd_;
  ssh_channel channel_;
  int fd_;
  std::shared_ptr<Cancel> cancel_;
  std::thread thread_;
};

}  // namespace

struct Connection::Impl {
  // Destroyed in reverse order: the target session first, then the jump pump.
  std::shared_ptr<Cancel> cancel;
  std::unique_ptr<JumpPump> jump;
  SessionPtr session;
  int fd = -1;

  ~Impl() {
    session.reset();
    if (fd >= 0) {
      cancel->unwatch(fd);
      ::close(fd);
    }
  }
};

struct ConnectionAccess {
  static Connection::Impl& impl(Connection& c) { return *c.impl_; }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;
ssh_session_struct* Connection::session() const { return impl_ ? impl_->session.get() : nullptr; }
int Connection::fd() const { return impl_ ? impl_->fd : -1; }

std::expected<void, SshError> authenticate(ssh_session session, const std::string& user, const Auth& auth,
                                           std::string_view error_prefix, bool ended_is_refusal) {
  int rc;
  if (const auto* pw = std::get_if<PasswordAuth>(&auth)) {
    rc = ssh_userauth_password(session, user.c_str(), pw->password.c_str());
  } else if (const auto* pk = std::get_if<PrivateKeyAuth>(&auth)) {
    auto key = detail::decode_private_key(pk->key, pk->passphrase);
    if (!key) return std::unexpected(key.error());
    // libssh picks the RSA signature hash from the server's server-sig-algs itself
    // (SHA-512 or SHA-256, else plain ssh-rsa).
    rc = ssh_userauth_publickey(session, user.c_str(), key->get());
  } else if (std::holds_alternative<AgentAuth>(auth)) {
    rc = ssh_userauth_agent(session, user.c_str());
  } else {
    rc = ssh_userauth_none(session, user.c_str());
  }
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return {};
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return std::unexpected(SshError::AuthFailed{});
    default:
      if (ended_is_refusal && !ssh_is_connected(session)) return std::unexpected(SshError::AuthFailed{});
      return std::unexpected(SshError::Connect{std::string(error_prefix) + ssh_error_text(session)});
  }
}

namespace {

// How long the reader waits for the exit status once the output has ended, or for the
// rest of the output once the exit status came: servers send end of file and exit status
// separately, in either order (the status as soon as the command ends, the output of the
// command's pipes after it), and the text needs both.
constexpr auto kExitStatusGrace = std::chrono::seconds(1);

struct ChannelReader {
  ReplyCollector collector;
  bool stop = false;
  bool eof = false;
  bool exited = false;

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* self = static_cast<ChannelReader*>(user);
    std::string_view bytes(static_cast<const char*>(data), len);
    if (is_stderr) {
      self->collector.append_stderr(bytes);
    } else {
      self->collector.append_stdout(bytes);
      if (self->collector.should_stop()) self->stop = true;
    }
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* user) {
    auto* self = static_cast<ChannelReader*>(user);
    self->eof = true;
    if (self->exited) self->stop = true;
  }
  static void on_close(ssh_session, ssh_channel, void* user) { static_cast<ChannelReader*>(user)->stop = true; }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto* self = static_cast<ChannelReader*>(user);
    self->collector.set_exit_status(static_cast<uint32_t>(status));
    self->exited = true;
    if (self->eof) self->stop = true;
  }

  explicit ChannelReader(ReplyCollector::Kind kind) : collector(kind) {}
};

// Opens a session channel, sends `command`, writes `input` (when given) to the
// command's standard input followed by end of file, and reads until the reader says stop.
std::expected<void, SshError> exec_and_read(ssh_session session, const std::string& command, ChannelReader& reader,
                                            std::optional<std::string_view> input = std::nullopt) {
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) return std::unexpected(SshError::Exec{ssh_error_text(session)});
  std::unique_ptr<ssh_channel_struct, void (*)(ssh_channel)> guard(ch, [](ssh_channel c) { ssh_channel_free(c); });
  if (ssh_channel_open_session(ch) != SSH_OK) return std::unexpected(SshError::Exec{ssh_error_text(session)});

  ssh_channel_callbacks_struct cb{};
  cb.userdata = &reader;
  cb.channel_data_function = &ChannelReader::on_data;
  cb.channel_eof_function = &ChannelReader::on_eof;
  cb.channel_close_function = &ChannelReader::on_close;
  cb.channel_exit_status_function = &ChannelReader::on_exit_status;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch, &cb);

  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    // A refused request is not special: the server closes the channel and the reply
    // comes out as not found. Only a request that could not be sent fails here.
    if (ssh_get_error_code(session) != SSH_REQUEST_DENIED || !ssh_is_connected(session)) {
      ssh_remove_channel_callbacks(ch, &cb);
      return std::unexpected(SshError::Exec{ssh_error_text(session)});
    }
  }
  if (input && ssh_channel_is_open(ch)) {
    // A channel the server has already closed (a refused request) takes no input; the
    // reply then comes out as not found like any other.
    if ((!input->empty() && ssh_channel_write(ch, input->data(), static_cast<uint32_t>(input->size())) == SSH_ERROR) ||
        ssh_channel_send_eof(ch) == SSH_ERROR) {
      if (!ssh_is_connected(session)) {
        ssh_remove_channel_callbacks(ch, &cb);
        return std::unexpected(SshError::Exec{ssh_error_text(session)});
      }
    }
  }
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session);
  // The call's own deadline shuts the socket, which ends the polling below.
  std::optional<std::chrono::steady_clock::time_point> status_by;
  while (!reader.stop) {
    if (ssh_channel_is_closed(ch) || !ssh_is_connected(session)) break;
    int wait_ms = 1000;
    if (reader.eof || reader.exited) {
      const auto now = std::chrono::steady_clock::now();
      if (!status_by) status_by = now + kExitStatusGrace;
      if (now >= *status_by) break;
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*status_by - now).count());
    }
    int rc = ssh_event_dopoll(ev, wait_ms);
    if (rc == SSH_ERROR) break;
  }
  ssh_event_remove_session(ev, session);
  ssh_event_free(ev);
  ssh_remove_channel_callbacks(ch, &cb);
  return {};
}

}  // namespace

std::expected<MoshConnectReply, SshError> run_mosh_bootstrap(ssh_session session, const std::string& server,
                                                             const std::optional<std::string>& command) {
  const std::vector<std::string> locale = client_locale();
  ChannelReader reader(ReplyCollector::Kind::Mosh);
  if (auto r = exec_and_read(session, build_command(server, command, locale), reader); !r) return std::unexpected(r.error());
  auto reply = reader.collector.parse_mosh();
  // A server without the client's locale (a desktop's en_US.UTF-8 on a server that has
  // only C.UTF-8) refuses to start with it: once more with the locale every current C
  // library has.
  const std::vector<std::string> fallback{"LANG=C.UTF-8"};
  if (reply || locale == fallback || !mosh_server_refused_locale(reader.collector.text())) return reply;
  ChannelReader again(ReplyCollector::Kind::Mosh);
  if (auto r = exec_and_read(session, build_command(server, command, fallback), again); !r) return std::unexpected(r.error());
  return again.collector.parse_mosh();
}

std::expected<EtIdPasskey, SshError> run_et_register(ssh_session session, const std::string& term) {
  ChannelReader reader(ReplyCollector::Kind::Et);
  EtIdPasskey id = generate_et_id_passkey();
  const std::string input = et_register_input(id, term);
  if (auto r = exec_and_read(session, std::string(kEtRegisterCommand), reader, input); !r)
    return std::unexpected(r.error());
  return reader.collector.parse_et();
}

namespace shell {

std::expected<Connection, SshError> connect(const std::string& host, uint16_t port,
                                            std::optional<std::string> expected_host_key, ObservedCell observed,
                                            const std::shared_ptr<Cancel>& cancel) {
  ClientHandler handler{std::move(expected_host_key), std::move(observed)};
  auto fd = tcp_connect(host, port, *cancel);
  if (!fd) return std::unexpected(fd.error());
  auto s = handshake(host, port, *fd, handler, *cancel);
  if (!s) return std::unexpected(s.error());
  auto impl = std::make_unique<Connection::Impl>();
  impl->cancel = cancel;
  impl->fd = *fd;
  impl->session = std::move(*s);
  cancel->watch(*fd);
  return Connection(std::move(impl));
}

std::expected<void, SshError> authenticate_noninteractive(Connection& connection, const std::string& user,
                                                          const Auth& auth) {
  return authenticate(connection.session(), user, auth, "jump auth: ", true);
}

std::expected<Connection, SshError> connect_via_jump(const JumpHost& jump, const std::string& host, uint16_t port,
                                                     std::optional<std::string> expected_host_key,
                                                     ObservedCell observed, const std::shared_ptr<Cancel>& cancel) {
  auto jump_cell = std::make_shared<ObservedHostKey>();
  auto jc = connect(jump.host, jump.port, jump.expected_host_key, jump_cell, cancel);
  if (!jc) return std::unexpected(jc.error());
  if (auto a = authenticate_noninteractive(*jc, jump.user, jump.auth); !a) return std::unexpected(a.error());

  ssh_session js = jc->session();
  ssh_channel ch = ssh_channel_new(js);
  if (ch == nullptr || ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
    std::string text = fmt::format("jump channel to {}:{}: {}", host, port, ssh_error_text(js));
    if (ch) ssh_channel_free(ch);
    return std::unexpected(SshError::Connect{text});
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ssh_channel_free(ch);
    return std::unexpected(SshError::Connect{fmt::format("socketpair: {}", std::strerror(errno))});
  }
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);

  // Hand the jump session to its pump thread; from here on only that thread uses it.
  auto& jimpl = ConnectionAccess::impl(*jc);
  SessionPtr jump_session = std::move(jimpl.session);
  int jump_fd = std::exchange(jimpl.fd, -1);
  auto pump = std::make_unique<JumpPump>(std::move(jump_session), jump_fd, ch, pair[0], cancel);

  ClientHandler handler{std::move(expected_host_key), std::move(observed)};
  auto s = handshake(host, port, pair[1], handler, *cancel);
  if (!s) return std::unexpected(s.error());
  auto impl = std::make_unique<Connection::Impl>();
  impl->cancel = cancel;
  impl->fd = pair[1];
  impl->jump = std::move(pump);
  impl->session = std::move(*s);
  cancel->watch(pair[1]);
  return Connection(std::move(impl));
}

}  // namespace shell
}  // namespace ssh_bootstrap
