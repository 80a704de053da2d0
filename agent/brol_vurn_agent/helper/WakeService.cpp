/*
 * Keeps at most one Avahi announcement alive, and replaces it only once it has been dropped.
 */
#include "helper/WakeService.hpp"

void WakeService::start(const std::string& name) {
  if (listener_ && !listener_->dropped()) return;
  listener_.reset();
  auto started = AvahiServiceAnnouncer::start({name, kServiceType, log_});
  if (!started) {
    if (log_) log_(started.error());
    return;
  }
  listener_ = std::move(*started);
}
