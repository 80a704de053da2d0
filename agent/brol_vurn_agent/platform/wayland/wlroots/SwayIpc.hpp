#pragma once
// Sway's IPC socket ($SWAYSOCK): "i3-ipc", the payload's length and the message type
// (both 32-bit, in the machine's byte order), then the payload; replies and events are
// framed the same way (events with the type's high bit set). Every read and write is
// bounded in time: a compositor that stops answering fails the request instead of
// holding its caller.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

class SwayIpc {
 public:
  static constexpr uint32_t kRunCommand = 0, kSubscribe = 2, kGetOutputs = 3, kGetVersion = 7, kGetConfig = 9,
                            kSendTick = 10, kGetInputs = 100;
  static constexpr uint32_t kEventWorkspace = 0x80000000u, kEventTick = 0x80000007u, kEventInput = 0x80000015u;

  // A connection to this session's sway; an error without one.
  static std::expected<SwayIpc, std::string> connect();
  SwayIpc(SwayIpc&& other) noexcept;
  SwayIpc& operator=(SwayIpc&&) = delete;
  ~SwayIpc();

  std::expected<nlohmann::json, std::string> request(uint32_t type, const std::string& payload);
  // Runs one sway command; its error when it failed.
  std::expected<void, std::string> run(const std::string& command);
  // The names of sway's outputs now.
  std::expected<std::set<std::string>, std::string> outputNames();

  // Events of the kinds subscribed to ("workspace", "input", ...) come on this connection
  // from then on; readEvent() takes the next within `limit` (none when none came), an
  // error once the connection ended.
  std::expected<void, std::string> subscribe(const nlohmann::json& events);
  struct Event {
    uint32_t type = 0;
    nlohmann::json body;
  };
  std::expected<std::optional<Event>, std::string> readEvent(std::chrono::milliseconds limit);
  int fd() const { return fd_; }
  // The process of the sway at the other end; 0 when the socket does not say.
  pid_t peerPid() const;

 private:
  explicit SwayIpc(int fd) : fd_(fd) {}
  bool sendAll(const char* data, size_t size);
  bool readAll(char* data, size_t size);
  // One framed message: its type and body.
  std::expected<std::pair<uint32_t, std::string>, std::string> readMessage();
  int fd_ = -1;
};
