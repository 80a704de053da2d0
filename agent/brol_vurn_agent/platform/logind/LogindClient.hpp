#pragma once
// What the helper service asks of systemd-logind (org.freedesktop.login1 on the system
// bus, through sd-bus): inhibitor locks, the lock state of the user's session and the
// manager's lid settings. Calls block for at most the call time-out; the client may be
// used from several threads (one call at a time).
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sd_bus;

// An inhibitor lock: it holds while its file descriptor is open.
class InhibitorLock {
 public:
  InhibitorLock() = default;
  explicit InhibitorLock(int fd) : fd_(fd) {}
  InhibitorLock(InhibitorLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InhibitorLock& operator=(InhibitorLock&& other) noexcept;
  ~InhibitorLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

class LogindClient {
 public:
  // `busAddress`: a D-Bus address to use as the system bus; empty: the system bus
  // ($DBUS_SYSTEM_BUS_ADDRESS when set).
  explicit LogindClient(std::string busAddress = {},
                        std::chrono::milliseconds callTimeout = std::chrono::seconds(3));
  ~LogindClient();
  LogindClient(const LogindClient&) = delete;
  LogindClient& operator=(const LogindClient&) = delete;

  // Manager.Inhibit(what, who, why, mode).
  std::expected<InhibitorLock, std::string> inhibit(const std::string& what, const std::string& who,
                                                    const std::string& why, const std::string& mode);

  // LockedHint of the session $XDG_SESSION_ID names, else of the user's display session
  // (User.Display of this user), else false.
  bool sessionLocked();

  struct ManagerState {
    std::string blockInhibited;   // colon-separated
    std::string handleLidSwitch;  // "suspend", "ignore", ...
  };
  std::expected<ManagerState, std::string> managerState();

  struct Inhibitor {
    std::string what, who, why, mode;
    bool operator==(const Inhibitor&) const = default;
  };
  std::expected<std::vector<Inhibitor>, std::string> listInhibitors();

 private:
  // The connection, opened on first use and again after a failure.
  sd_bus* bus(std::string& error);
  void drop();
  std::optional<bool> lockedHintOf(const std::string& sessionPath);

  std::string address_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
};
