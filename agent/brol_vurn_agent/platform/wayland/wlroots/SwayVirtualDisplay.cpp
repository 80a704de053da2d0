#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/wayland/wlroots/SwayLeftOverOutputs.hpp"

namespace {
// Sway's IPC: "i3-ipc", the payload's length and the message type (both 32-bit, in the
// machine's byte order), then the payload; the reply is framed the same way.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr uint32_t kRunCommand = 0, kGetOutputs = 3, kGetVersion = 7;
constexpr uint32_t kMaxReply = 16 << 20;

class SwayIpc {
 public:
  static std::expected<SwayIpc, std::string> connect() {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return std::unexpected(std::string("no sway IPC socket (SWAYSOCK is not set)"));
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path) return std::unexpected(std::string("the sway IPC path is too long"));
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot make a socket: " + std::string(std::strerror(errno)));
    // A compositor that stops answering fails the request instead of holding its caller.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected("cannot reach sway's IPC socket: " + why);
    }
    return SwayIpc(fd);
  }
  SwayIpc(SwayIpc&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SwayIpc& operator=(SwayIpc&&) = delete;
  ~SwayIpc() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<nlohmann::json, std::string> request(uint32_t type, const std::string& payload) {
    std::vector<char> message(kMagic, kMagic + sizeof kMagic);
    const uint32_t header[2] = {static_cast<uint32_t>(payload.size()), type};
    message.insert(message.end(), reinterpret_cast<const char*>(header),
                   reinterpret_cast<const char*>(header) + sizeof header);
    message.insert(message.end(), payload.begin(), payload.end());
    if (!sendAll(message.data(), message.size())) return std::unexpected(std::string("sway's IPC socket closed"));
    char replyHeader[sizeof kMagic + 8];
    if (!readAll(replyHeader, sizeof replyHeader) || std::memcmp(replyHeader, kMagic, sizeof kMagic) != 0)
      return std::unexpected(std::string("no answer on sway's IPC socket"));
    uint32_t length = 0, replyType = 0;
    std::memcpy(&length, replyHeader + sizeof kMagic, 4);
    std::memcpy(&replyType, replyHeader + sizeof kMagic + 4, 4);
    if (replyType != type || length > kMaxReply) return std::unexpected(std::string("an unexpected answer from sway"));
    std::string body(length, '\0');
    if (!readAll(body.data(), body.size())) return std::unexpected(std::string("sway's answer was cut short"));
    auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(std::string("sway's answer is not JSON"));
    return parsed;
  }

  // Runs one sway command; its error when it failed.
  std::expected<void, std::string> run(const std::string& command) {
    auto reply = request(kRunCommand, command);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->is_array() || reply->empty()) return std::unexpected("sway did not answer \"" + command + "\"");
    for (const auto& result : *reply)
      if (!result.is_object() || !result.value("success", false))
        return std::unexpected("sway refused \"" + command + "\": " +
                               (result.is_object() ? result.value("error", std::string("no reason")) : "no reason"));
    return {};
  }

  // The names of sway's outputs now.
  std::expected<std::set<std::string>, std::string> outputNames() {
    auto reply = request(kGetOutputs, {});
    if (!reply) return std::unexpected(reply.error());
    std::set<std::string> names;
    if (reply->is_array())
      for (const auto& output : *reply)
        if (output.is_object() && output.contains("name") && output["name"].is_string())
          names.insert(output["name"].get<std::string>());
    return names;
  }

 private:
  explicit SwayIpc(int fd) : fd_(fd) {}
  // All `size` bytes through `step` (a send or a receive); false once the socket ends or fails.
  template <typename Byte, typename Step>
  static bool whole(Byte* data, size_t size, Step step) {
    while (size > 0) {
      const ssize_t n = step(data, size);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool sendAll(const char* data, size_t size) {
    return whole(data, size, [&](const char* p, size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL); });
  }
  bool readAll(char* data, size_t size) {
    return whole(data, size, [&](char* p, size_t n) { return ::recv(fd_, p, n, 0); });
  }
  int fd_ = -1;
};
}  // namespace

bool SwayVirtualDisplay::available() {
  auto ipc = SwayIpc::connect();
  if (!ipc) return false;
  auto version = ipc->request(kGetVersion, {});
  return version && version->is_object() && version->contains("major");
}

std::expected<std::unique_ptr<SwayVirtualDisplay>, std::string> SwayVirtualDisplay::create(int widthPx, int heightPx) {
  if (widthPx <= 0 || heightPx <= 0) return std::unexpected(std::string("no size for the virtual display"));
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::unexpected(ipc.error());
  auto before = ipc->outputNames();
  if (!before) return std::unexpected(before.error());
  std::string name;
  // An output left over from an earlier virtual display (of any process on this sway) is
  // taken again.
  SwayLeftOverOutputs::ofSession().change([&](std::set<std::string>& leftOver) {
    std::erase_if(leftOver, [&](const std::string& n) { return !before->contains(n); });
    if (!leftOver.empty()) name = leftOver.extract(leftOver.begin()).value();
  });
  if (name.empty()) {
    if (auto made = ipc->run("create_output"); !made) return std::unexpected(made.error());
    // The new output is the one that was not there before.
    auto after = ipc->outputNames();
    if (!after) return std::unexpected(after.error());
    for (const auto& n : *after)
      if (!before->contains(n)) name = n;
  }
  if (!SwayLeftOverOutputs::plainName(name))
    return std::unexpected(std::string("sway made no output that can be named"));
  std::unique_ptr<SwayVirtualDisplay> display(new SwayVirtualDisplay);
  display->name_ = name;  // unplugged again by the destructor if sizing it fails
  display->widthPx_ = widthPx;
  display->heightPx_ = heightPx;
  // A headless output has no modes of its own: sway gives it the size asked for.
  if (auto sized = ipc->run("output " + name + " mode " + std::to_string(widthPx) + "x" + std::to_string(heightPx));
      !sized)
    return std::unexpected(sized.error());
  return display;
}

SwayVirtualDisplay::~SwayVirtualDisplay() {
  if (name_.empty()) return;
  auto ipc = SwayIpc::connect();
  if (!ipc) return;
  if (ipc->run("output " + name_ + " unplug")) return;
  // A sway without "unplug" (before 1.8) keeps the output.
  SwayLeftOverOutputs::ofSession().change([&](std::set<std::string>& leftOver) { leftOver.insert(name_); });
}

std::set<std::string> SwayVirtualDisplay::leftOver() { return SwayLeftOverOutputs::ofSession().names(); }
