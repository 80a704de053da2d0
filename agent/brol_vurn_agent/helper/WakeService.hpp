#pragma once
// The wake advertisement: this machine announces the DNS-SD service "_brolvurn-wake._tcp"
// on the local network under its cloud host identifier, so that the account's other
// devices find it there. Nothing is served on it.
#include <functional>
#include <memory>
#include <string>

#include "platform/avahi/AvahiServiceAnnouncer.hpp"

class WakeService {
 public:
  static constexpr const char* kServiceType = "_brolvurn-wake._tcp";

  explicit WakeService(std::function<void(const std::string&)> log = {}) : log_(std::move(log)) {}

  // Starts advertising `name` unless an advertisement runs already (the first name stays
  // for the life of the object). After a failure, or after the name collided and was
  // withdrawn, a later call tries again.
  void start(const std::string& name);

  // The running advertisement, if any.
  const AvahiServiceAnnouncer* listener() const { return listener_.get(); }

 private:
  std::function<void(const std::string&)> log_;
  std::unique_ptr<AvahiServiceAnnouncer> listener_;
};
