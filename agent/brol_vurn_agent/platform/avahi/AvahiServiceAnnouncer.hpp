#pragma once
// One DNS-SD service announced on the local network through the Avahi daemon, carried by
// a TCP listener on a free port that closes every connection at once without a byte.
//
// The client runs on an Avahi threaded poll of its own. It waits for a daemon that is
// not running yet and comes back after the daemon restarts; a name that collides with
// another is logged and the service is withdrawn for good.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

class AvahiServiceAnnouncer {
 public:
  struct Options {
    std::string name;  // the service instance name
    std::string type;  // "_brolvurn-wake._tcp"
    std::function<void(const std::string&)> log;
  };

  // Opens the listener and starts the client; fails only when the listener or the poll
  // cannot be made.
  static std::expected<std::unique_ptr<AvahiServiceAnnouncer>, std::string> start(Options options);
  ~AvahiServiceAnnouncer();
  AvahiServiceAnnouncer(const AvahiServiceAnnouncer&) = delete;
  AvahiServiceAnnouncer& operator=(const AvahiServiceAnnouncer&) = delete;

  uint16_t port() const { return port_; }
  // The daemon has confirmed the service.
  bool established() const { return established_.load(); }
  // The name collided: the service is withdrawn.
  bool dropped() const { return dropped_.load(); }

  struct State;

 private:
  AvahiServiceAnnouncer() = default;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
  std::atomic<bool> established_{false};
  std::atomic<bool> dropped_{false};
};
