/*
 * Talks to logind over a single sd-bus connection that is opened on first use and replaced once it
 * is no longer open. The public calls take the mutex, fetch the connection from bus() and then
 * block for the reply, so callers on other threads wait their turn. Failures come back as error
 * text, except in sessionLocked, which turns them into false. An inhibitor lock owns its own
 * descriptor and therefore outlasts both the reply and the client.
 */
#include "platform/logind/LogindClient.hpp"

#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Frees an error and a reply at the end of a scope.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Both functions accept an untouched error and a null reply, so a scope can be left at any
  // point.
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  // Prefers the message sent by the peer. A failed read of a reply sets none, and then the text
  // comes from the errno value, which sd-bus returns negated.
  std::string describe(int r) const {
    if (error.message) return error.message;
    return std::strerror(r < 0 ? -r : r);
  }
};
}  // namespace

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
  // Without this check a self-move would close the lock's own descriptor.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void InhibitorLock::release() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting makes a second release do nothing; otherwise the destructor could close an unrelated
  // file that has since been given the same number.
  fd_ = -1;
}

LogindClient::LogindClient(std::string busAddress, std::chrono::milliseconds callTimeout)
    : address_(std::move(busAddress)), timeout_(callTimeout) {}

LogindClient::~LogindClient() { drop(); }

void LogindClient::drop() {
  if (bus_) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

// The caller must hold mutex_, and the returned pointer stays owned by the client. After a failure
// bus_ is null, so the next call tries to connect again.
sd_bus* LogindClient::bus(std::string& error) {
  if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
  drop();
  sd_bus* b = nullptr;
  int r = 0;
  if (address_.empty()) {
    r = sd_bus_open_system(&b);
  } else {
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, address_.c_str());
    // Marks the peer as a message bus, so sd-bus sends the Hello call that registers the
    // connection. It has to be set before the start.
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
  }
  if (r < 0) {
    if (b) sd_bus_unref(b);
    error = std::string("system bus: ") + std::strerror(-r);
    return nullptr;
  }
  // sd-bus counts in microseconds: the default of 3 s is 3000 ms and becomes 3,000,000.
  sd_bus_set_method_call_timeout(b, static_cast<uint64_t>(timeout_.count()) * 1000u);
  bus_ = b;
  return bus_;
}

std::expected<InhibitorLock, std::string> LogindClient::inhibit(const std::string& what, const std::string& who,
                                                                 const std::string& why, const std::string& mode) {
  std::lock_guard lock(mutex_);
  std::string error;
  sd_bus* b = bus(error);
  if (!b) return std::unexpected(error);
  Call call;
  int r = sd_bus_call_method(b, kService, kPath, kManager, "Inhibit", &call.error, &call.reply, "ssss", what.c_str(),
                             who.c_str(), why.c_str(), mode.c_str());
  if (r < 0) return std::unexpected("Inhibit: " + call.describe(r));
  int fd = -1;
  // The number read here is closed along with the reply, hence the duplicate below. It is
  // close-on-exec, so a started program cannot inherit it and keep the lock held, and numbered
  // from 3 to stay clear of the standard streams.
  r = sd_bus_message_read(call.reply, "h", &fd);
  if (r < 0) return std::unexpected("Inhibit: " + call.describe(r));
  // The reply owns its descriptor.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::unexpected(std::string("Inhibit: ") + std::strerror(errno));
  return InhibitorLock(own);
}

// Uses bus_ directly, so the caller must hold mutex_ and have got a connection from bus(). No
// value means the property could not be read, which is different from "not locked".
std::optional<bool> LogindClient::lockedHintOf(const std::string& sessionPath) {
  Call call;
  // sd-bus writes a boolean as an int, so a bool here would be overrun.
  int locked = 0;
  const int r = sd_bus_get_property_trivial(bus_, kService, sessionPath.c_str(), "org.freedesktop.login1.Session",
                                            "LockedHint", &call.error, 'b', &locked);
  if (r < 0) return std::nullopt;
  return locked != 0;
}

bool LogindClient::sessionLocked() {
  std::lock_guard lock(mutex_);
  std::string error;
  sd_bus* b = bus(error);
  if (!b) return false;
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
    Call call;
    const char* path = nullptr;
    if (sd_bus_call_method(b, kService, kPath, kManager, "GetSession", &call.error, &call.reply, "s", id) >= 0 &&
        sd_bus_message_read(call.reply, "o", &path) >= 0 && path) {
      // Returns only if the hint was read. An unset, empty or unknown session id, or an unreadable
      // hint, leads on to the user's display session.
      if (auto locked = lockedHintOf(path)) return *locked;
    }
  }
  Call user;
  const char* userPath = nullptr;
  if (sd_bus_call_method(b, kService, kPath, kManager, "GetUser", &user.error, &user.reply, "u",
                         static_cast<uint32_t>(::getuid())) < 0 ||
      sd_bus_message_read(user.reply, "o", &userPath) < 0 || !userPath)
    return false;
  Call display;
  if (sd_bus_get_property(b, kService, userPath, "org.freedesktop.login1.User", "Display", &display.error,
                          &display.reply, "(so)") < 0)
    return false;
  const char* sessionID = nullptr;
  const char* sessionPath = nullptr;
  // logind gives the path "/" when the user has no display session.
  if (sd_bus_message_read(display.reply, "(so)", &sessionID, &sessionPath) < 0 || !sessionPath ||
      std::strcmp(sessionPath, "/") == 0)
    return false;
  return lockedHintOf(sessionPath).value_or(false);
}

std::expected<LogindClient::ManagerState, std::string> LogindClient::managerState() {
  std::lock_guard lock(mutex_);
  std::string error;
  sd_bus* b = bus(error);
  if (!b) return std::unexpected(error);
  ManagerState state;
  int failures = 0;
  std::string lastError;
  for (auto [name, target] : {std::pair{"BlockInhibited", &state.blockInhibited},
                              std::pair{"HandleLidSwitch", &state.handleLidSwitch}}) {
    Call call;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(b, kService, kPath, kManager, name, &call.error, &value);
    if (r < 0) {
      ++failures;
      // The text is copied now because the error is freed at the end of this round.
      lastError = call.describe(r);
      continue;
    }
    *target = value ? value : "";
    std::free(value);
  }
  // Two is the number of properties in the loop and must change with it. If only one fails, its
  // field stays empty and the state is still returned.
  if (failures == 2) return std::unexpected("logind: " + lastError);
  return state;
}

std::expected<std::vector<LogindClient::Inhibitor>, std::string> LogindClient::listInhibitors() {
  std::lock_guard lock(mutex_);
  std::string error;
  sd_bus* b = bus(error);
  if (!b) return std::unexpected(error);
  Call call;
  int r = sd_bus_call_method(b, kService, kPath, kManager, "ListInhibitors", &call.error, &call.reply, "");
  if (r < 0) return std::unexpected("ListInhibitors: " + call.describe(r));
  std::vector<Inhibitor> out;
  r = sd_bus_message_enter_container(call.reply, 'a', "(ssssuu)");
  if (r < 0) return std::unexpected("ListInhibitors: " + call.describe(r));
  for (;;) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    uint32_t uid = 0, pid = 0;
    // A positive result is one entry, zero the end of the array. The strings point into the reply
    // and are copied into the Inhibitor; uid and pid are read only because the signature demands
    // them.
    r = sd_bus_message_read(call.reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r < 0) return std::unexpected("ListInhibitors: " + call.describe(r));
    if (r == 0) break;
    out.push_back(Inhibitor{what ? what : "", who ? who : "", why ? why : "", mode ? mode : ""});
  }
  return out;
}
