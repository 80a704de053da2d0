/*
 * Carries requests and their answers over a Unix stream socket to sway, one framed message at a
 * time. connect() yields an object that owns the descriptor until its destructor closes it.
 * request() frames and sends a payload, then reads messages until the reply arrives, and run(),
 * outputNames() and subscribe() interpret that reply's JSON. readEvent() reads from the same
 * stream, so calls share one position in it and must not overlap. Failures come back as error
 * strings.
 */
#include "platform/wayland/wlroots/SwayIpc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr uint32_t kMaxReply = 16 << 20;

// All `size` bytes through `step` (a send or a receive); false once the socket ends or fails.
template <typename Byte, typename Step>
bool whole(Byte* data, size_t size, Step step) {
  // A stream socket may move fewer bytes than asked, so the loop advances past what was done. A
  // size of 0 succeeds without calling `step`.
  while (size > 0) {
    const ssize_t n = step(data, size);
    if (n <= 0) {
      // A signal before any byte moved is no failure; a timeout (EAGAIN) is, and ends the
      // transfer.
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

std::expected<SwayIpc, std::string> SwayIpc::connect() {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) return std::unexpected(std::string("no sway IPC socket (SWAYSOCK is not set)"));
  sockaddr_un addr{};
  // `>=` keeps a byte for the terminating null that strcpy writes: with a 108-byte sun_path, 107
  // characters are the longest path.
  if (std::strlen(path) >= sizeof addr.sun_path) return std::unexpected(std::string("the sway IPC path is too long"));
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("cannot make a socket: " + std::string(std::strerror(errno)));
  // Five seconds for each single send or receive, not for a whole message.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Taken before close(), which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot reach sway's IPC socket: " + why);
  }
  return SwayIpc(fd);
}

// The source is left with -1, so its destructor does not close the descriptor this object now
// owns.
SwayIpc::SwayIpc(SwayIpc&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SwayIpc::~SwayIpc() {
  if (fd_ >= 0) ::close(fd_);
}

bool SwayIpc::sendAll(const char* data, size_t size) {
  // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that would end the
  // process.
  return whole(data, size, [&](const char* p, size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL); });
}

bool SwayIpc::readAll(char* data, size_t size) {
  return whole(data, size, [&](char* p, size_t n) { return ::recv(fd_, p, n, 0); });
}

std::expected<std::pair<uint32_t, std::string>, std::string> SwayIpc::readMessage() {
  char header[sizeof kMagic + 8];
  if (!readAll(header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return std::unexpected(std::string("no answer on sway's IPC socket"));
  uint32_t length = 0, type = 0;
  // The numbers start at offset 6, which is not aligned for uint32_t, hence memcpy.
  std::memcpy(&length, header + sizeof kMagic, 4);
  std::memcpy(&type, header + sizeof kMagic + 4, 4);
  // Checked before the body is allocated, as the length comes from the other end; exactly 16 MiB
  // still passes.
  if (length > kMaxReply) return std::unexpected(std::string("an answer of sway too long to take"));
  std::string body(length, '\0');
  if (!readAll(body.data(), body.size())) return std::unexpected(std::string("sway's answer was cut short"));
  return std::pair{type, std::move(body)};
}

std::expected<nlohmann::json, std::string> SwayIpc::request(uint32_t type, const std::string& payload) {
  std::vector<char> message(kMagic, kMagic + sizeof kMagic);
  // Length first, then type: a payload of "reload" gives 6 + 8 + 6 = 20 bytes.
  const uint32_t header[2] = {static_cast<uint32_t>(payload.size()), type};
  message.insert(message.end(), reinterpret_cast<const char*>(header),
                 reinterpret_cast<const char*>(header) + sizeof header);
  message.insert(message.end(), payload.begin(), payload.end());
  if (!sendAll(message.data(), message.size())) return std::unexpected(std::string("sway's IPC socket closed"));
  // Events met here are dropped, not kept for a later readEvent().
  for (;;) {
    auto reply = readMessage();
    if (!reply) return std::unexpected(reply.error());
    // Events of a subscription may come before the reply.
    if (reply->first & 0x80000000u) continue;
    if (reply->first != type) return std::unexpected(std::string("an unexpected answer from sway"));
    auto parsed = nlohmann::json::parse(reply->second, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(std::string("sway's answer is not JSON"));
    return parsed;
  }
}

// Sway answers with an array of one result per command, so "a; b" gives two. The first failed
// result decides the error, though other commands of the string may have run.
std::expected<void, std::string> SwayIpc::run(const std::string& command) {
  auto reply = request(kRunCommand, command);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_array() || reply->empty()) return std::unexpected("sway did not answer \"" + command + "\"");
  for (const auto& result : *reply)
    if (!result.is_object() || !result.value("success", false))
      return std::unexpected("sway refused \"" + command + "\": " +
                             (result.is_object() ? result.value("error", std::string("no reason")) : "no reason"));
  return {};
}

std::expected<std::set<std::string>, std::string> SwayIpc::outputNames() {
  auto reply = request(kGetOutputs, {});
  if (!reply) return std::unexpected(reply.error());
  std::set<std::string> names;
  if (reply->is_array())
    for (const auto& output : *reply)
      if (output.is_object() && output.contains("name") && output["name"].is_string())
        names.insert(output["name"].get<std::string>());
  return names;
}

pid_t SwayIpc::peerPid() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, so no message is exchanged.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return 0;
  return peer.pid;
}

std::expected<void, std::string> SwayIpc::subscribe(const nlohmann::json& events) {
  auto reply = request(kSubscribe, events.dump());
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->value("success", false))
    return std::unexpected(std::string("sway refused the subscription"));
  return {};
}

std::expected<std::optional<SwayIpc::Event>, std::string> SwayIpc::readEvent(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r < 0 && errno != EINTR) return std::unexpected(std::string("cannot wait on sway's IPC socket"));
  // A signal that interrupts the wait looks the same as a timeout: no event, no error.
  if (r <= 0) return std::optional<Event>{};
  auto message = readMessage();
  if (!message) return std::unexpected(message.error());
  Event e;
  e.type = message->first;
  // A body that is not JSON is no error here: it arrives as a discarded value, which
  // is_discarded() tells.
  e.body = nlohmann::json::parse(message->second, nullptr, /*allow_exceptions=*/false);
  return std::optional<Event>(std::move(e));
}
