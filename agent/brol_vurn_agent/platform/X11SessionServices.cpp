/*
 * Assembles the parts a session needs on an X display, in order of dependence. The publisher comes
 * first and needs no display; if the platform cannot be opened, the services go back with only
 * publisher and log set. Input, magnifier and clipboard follow.
 */
#include "platform/X11SessionServices.hpp"

#include "media/ClipboardSync.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/X11Clipboard.hpp"
#include "platform/X11MediaPlatform.hpp"
#include "platform/XTestInputBackend.hpp"

SessionController::Services x11SessionServices(const std::shared_ptr<AgentCore>& core, const std::string& display,
                                               std::function<void(const std::string&)> log) {
  SessionController::Services services;
  auto publisher = std::make_shared<RuntimePublisher>(core);
  services.publisher = publisher;
  services.log = log;
  auto platform = X11MediaPlatform::open(display);
  if (!platform) {
    if (log) log("no X display to capture: " + platform.error());
    return services;
  }
  services.platform = *platform;
  services.input = std::make_shared<XTestInputBackend>(display);
  // The lambda holds its own reference to the platform, so captures can still be made after this
  // function returns.
  services.makeLoupe = [p = *platform](LoupeSource::JPEGCallback onJPEG) { return p->makeLoupe(std::move(onJPEG)); };
  // A failure here costs only the clipboard; the services already set stay usable.
  if (auto clipboard = X11Clipboard::open(display)) {
    services.clipboard = std::make_shared<ClipboardSync>(
        *clipboard, [publisher](const std::string& text) { publisher->pushClipboard(text); }, log);
  } else if (log) {
    log("no clipboard sync: " + clipboard.error());
  }
  return services;
}
