// The cancellation of the opens in progress.
#include <mutex>

#include "runtime.hpp"
#include "vurn_client/session.hpp"

namespace vurn_client {

namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
// The one the opens starting now take; replaced at each cancellation.
std::shared_ptr<detail::OpenCancel>& current() {
  static auto* c = new std::shared_ptr<detail::OpenCancel>(std::make_shared<detail::OpenCancel>());
  return *c;
}
}  // namespace

std::shared_ptr<detail::OpenCancel> detail::current_open_cancel() {
  std::lock_guard guard(lock());
  return current();
}

void cancel_opens_in_progress() {
  std::shared_ptr<detail::OpenCancel> ending;
  {
    std::lock_guard guard(lock());
    ending = std::exchange(current(), std::make_shared<detail::OpenCancel>());
  }
  ending->signal.close();
  ending->token.cancel();
}

}  // namespace vurn_client
