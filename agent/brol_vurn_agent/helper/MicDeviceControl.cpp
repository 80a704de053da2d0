/*
 * Runs the requests to install or remove the virtual microphone as a small state machine: asking,
 * busy, then idle with a result. Both requests end in run, which does the work in the background
 * and posts the outcome to the owner's thread, where the state is updated. Callbacks hold the
 * state weakly, so an answer that comes after the control is gone is dropped. postToOwner has no
 * default and must be supplied.
 */
#include "helper/MicDeviceControl.hpp"

#include <vurn_agent.h>

#include <thread>
#include <utility>

#include "helper/MicDeviceInstaller.hpp"

namespace {
// What the user reads of an installer's error (in the UI language of the moment): a
// source that the running sound server did not take (or let go of) in the UI's words,
// with the server's own after them; any other error as it is.
std::string shownError(const std::string& error, const std::function<std::string(std::string_view)>& text) {
  const std::pair<std::string_view, std::string_view> told[] = {
      {MicDeviceInstaller::kSourceStep, MicDeviceControl::kSourceNotAdded},
      {MicDeviceInstaller::kSourceRemovalStep, MicDeviceControl::kSourceNotRemoved}};
  // An error "<step> failed: Connection refused" becomes the UI text followed by " (Connection
  // refused)"; without words after the step, the text stands alone.
  for (const auto& [step, key] : told) {
    const std::string prefix = std::string(step) + " failed";
    if (error.rfind(prefix, 0) != 0) continue;
    std::string words = error.substr(prefix.size());
    if (words.rfind(": ", 0) == 0) words.erase(0, 2);
    return text(key) + (words.empty() ? std::string() : " (" + words + ")");
  }
  return error;
}
}  // namespace

// Read and changed on the owner's thread, so it has no lock; the background work only carries its
// result.
struct MicDeviceControl::State {
  bool installed = false;
  bool busy = false;
  bool asking = false;
  std::optional<std::string> error;
};

// Each function shares ownership of the installer, which therefore lives as long as a copy of the
// services, even one held by running work.
MicDeviceControl::Services MicDeviceControl::servicesFor(std::shared_ptr<MicDeviceInstaller> installer) {
  Services s;
  s.install = [installer] { return installer->install(); };
  s.uninstall = [installer] { return installer->uninstall(); };
  s.isInstalled = [installer] { return installer->installed(); };
  s.driverBundled = installer->bundledDriver().has_value();
  return s;
}

MicDeviceControl::MicDeviceControl(Services services) : services_(std::move(services)), state_(std::make_shared<State>()) {
  if (!services_.runInBackground)
    services_.runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  if (!services_.setMicAvailable) services_.setMicAvailable = [](bool available) { vurn_agent_set_mic_available(available); };
  if (!services_.text) services_.text = [](std::string_view key) { return std::string(key); };
  state_->installed = services_.isInstalled && services_.isInstalled();
}

MicDeviceControl::~MicDeviceControl() = default;

bool MicDeviceControl::micDeviceInstalled() const { return state_->installed; }
bool MicDeviceControl::micInstallBusy() const { return state_->busy; }
std::optional<std::string> MicDeviceControl::micInstallError() const {
  if (!state_->error) return std::nullopt;
  return shownError(*state_->error, services_.text);
}

void MicDeviceControl::installMicDevice() {
  if (state_->busy || state_->asking || !services_.confirm) return;
  Prompt prompt{services_.text(kConfirmTitle), services_.text(kConfirmText),
                {services_.text(kContinue), services_.text(kCancel)}};
  state_->asking = true;
  std::weak_ptr<State> weak = state_;
  services_.confirm(prompt, [this, weak](bool proceed) {
    auto state = weak.lock();
    // The state's lifetime stands for that of the control: once it is gone, `this` must not be
    // touched.
    if (!state) return;
    state->asking = false;
    if (proceed && !state->busy) run(services_.install);
  });
}

void MicDeviceControl::uninstallMicDevice() {
  if (state_->busy || state_->asking) return;
  run(services_.uninstall);
}

void MicDeviceControl::run(std::function<std::optional<std::string>()> work) {
  state_->busy = true;
  state_->error.reset();
  if (services_.changed) services_.changed();
  std::weak_ptr<State> weak = state_;
  // The background work gets its own copy of the services, because `this` may be destroyed before
  // it ends.
  Services s = services_;
  s.runInBackground([weak, work = std::move(work), s]() mutable {
    std::optional<std::string> result = work ? work() : std::optional<std::string>("not available");
    s.postToOwner([weak, result = std::move(result), s] {
      auto state = weak.lock();
      if (!state) return;
      state->busy = false;
      // What the user sees comes from the files in place, not from the result alone.
      state->installed = s.isInstalled && s.isInstalled();
      state->error = result;
      // The capability follows what is really installed, so a failed removal leaves it on.
      if (s.agentRunning && s.agentRunning()) s.setMicAvailable(state->installed);
      if (s.changed) s.changed();
    });
  });
}
