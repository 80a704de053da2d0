#include "helper/HostMediaServices.hpp"

#include <cstdio>

#include "helper/VirtualMicFeed.hpp"
#include "media/AudioCapture.hpp"
#include "media/ClipboardSync.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/DesktopSession.hpp"
#include "platform/wayland/mutter/MutterClipboard.hpp"
#include "platform/wayland/mutter/MutterInput.hpp"
#include "platform/wayland/mutter/MutterMedia.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/wayland/portal/PortalInput.hpp"
#include "platform/wayland/portal/PortalMedia.hpp"
#include "platform/audio/PulseAudioSource.hpp"
#include "platform/wayland/WaylandMediaPlatform.hpp"
#include "platform/wayland/wlroots/WlrootsClipboard.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "platform/wayland/wlroots/WlrootsInputBackend.hpp"
#include "platform/wayland/wlroots/WlrootsMedia.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XTestInputBackend.hpp"

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// A wlroots compositor through its own protocols: pictures through its screen copy,
// input through its virtual keyboard and pointer (view-only where either is missing), the
// clipboard through its data control.
void serveWlroots(SessionController::Services& services, const std::shared_ptr<RuntimePublisher>& publisher,
                  const std::function<void(const std::string&)>& log) {
  auto connection = WlrootsConnection::open();
  if (!connection) {
    log("no Wayland desktop to capture: " + connection.error());
    return;
  }
  auto c = *connection;
  if (auto missing = c->globals().missingForPicture(); !missing.empty()) {
    log("no Wayland desktop to capture: the compositor offers no " + joined(missing));
    return;
  }
  auto platform = std::make_shared<WaylandMediaPlatform>(wlrootsDisplays(c), wlrootsGrabbers(c),
      /*pointerOutputWide=*/true);
  services.platform = platform;
  services.makeLoupe = [platform](LoupeSource::JPEGCallback onJPEG) { return platform->makeLoupe(std::move(onJPEG)); };
  if (auto missing = c->globals().missingForInput(); missing.empty())
    services.input = std::make_shared<WlrootsInputBackend>(c);
  else
    log("view-only: the compositor offers no " + joined(missing) + ", so viewers cannot control it");
  if (auto clipboard = WlrootsClipboard::open(c)) {
    services.clipboard = std::make_shared<ClipboardSync>(
        *clipboard, [publisher](const std::string& text) { publisher->pushClipboard(text); }, log);
  } else {
    log("no clipboard sync: " + clipboard.error());
  }
  log("serving the Wayland desktop through the wlroots compositor's screen copy, virtual input and data control");
}
}  // namespace

SessionController::Services hostMediaServices(const std::shared_ptr<AgentCore>& core, const std::string& display,
                                              std::function<void(const std::string&)> log,
                                              PortalTokenStore portalTokens) {
  if (!log) {
    log = [](const std::string& line) {
      const std::string text = line + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  SessionController::Services services;
  auto publisher = std::make_shared<RuntimePublisher>(core);
  services.publisher = publisher;
  services.log = log;
  // System audio from the default output's monitor, and the viewer's microphone: they
  // need no display.
  services.audioPublisher = publisher;
  services.makeAudioCapture = [](bool opus, SystemAudioCapture::ConfigCallback onConfig,
                                 SystemAudioCapture::EncodedCallback onEncoded) {
    return AudioCapture::create(opus, std::move(onConfig), std::move(onEncoded), std::make_unique<PulseAudioSource>());
  };
  services.makeMicFeed = [] { return VirtualMicFeed::create(); };

  // A Wayland desktop is served through its compositor, never through Xwayland (which
  // shows and reaches only X11 windows).
  if (desktopSessionKind() == DesktopSessionKind::wayland) {
    const auto offered = waylandRemoteDesktop();
    if (offered == WaylandRemoteDesktop::wlroots) {
      serveWlroots(services, publisher, log);
      return services;
    }
    if (offered == WaylandRemoteDesktop::portal) {
      // The portal's session (and its question to the user) comes with the first viewer;
      // a portal without its remote-desktop portal casts the screen for viewers to watch.
      const bool control = waylandLack() == DesktopLack::nothing;
      auto portal = std::make_shared<PortalSessionHolder>(std::move(portalTokens), control);
      auto platform = portalMediaPlatform(portal);
      services.platform = platform;
      if (control)
        services.input = portalInputBackend(portal);
      else
        log("view-only: the desktop portal offers no remote desktop, so viewers cannot control it");
      services.makeLoupe = [platform](LoupeSource::JPEGCallback onJPEG) { return platform->makeLoupe(std::move(onJPEG)); };
      services.sharingStopped = [portal] { return portal->stopped(); };
      // Its dialog comes up as the first viewer comes; the picture waits for the answer.
      services.openDesktopSessions = [portal](bool) { (void)portal->get(); };
      services.closeDesktopSessions = [portal] { portal->close(); };
      log("no clipboard sync: the desktop portal offers no clipboard");
      log("serving the Wayland desktop through the desktop portal");
      return services;
    }
    // Captures, input and the clipboard share the host's session; once the sharing was
    // stopped on the desktop, none of them opens one again for this start of the service.
    auto sessions = std::make_shared<MutterSessionSource>();
    auto wayland = mutterMediaPlatform(sessions);
    if (!wayland) {
      log("no Wayland desktop to capture: " + wayland.error());
      return services;
    }
    services.platform = *wayland;
    services.input = mutterInputBackend(sessions);
    services.makeLoupe = [p = *wayland](LoupeSource::JPEGCallback onJPEG) { return p->makeLoupe(std::move(onJPEG)); };
    services.sharingStopped = [sessions] { return sessions->stoppedHere(); };
    // mutter shows its sessions as a sharing: the host holds them only while viewers are
    // there (and a little after, for one who comes back).
    // The main monitor is recorded as soon as the session stands, for the first capture.
    services.openDesktopSessions = [sessions, log](bool showsCursor) {
      auto host = sessions->get();
      if (!host) return log("no remote-desktop session: " + host.error());
      auto content = mutterDisplays();
      const CaptureDisplay* main = content ? content->mainDisplay() : nullptr;
      if (!main) return;
      if (auto recorded = (*host)->prepare(main->name, showsCursor); !recorded)
        log("recording the main monitor: " + recorded.error());
    };
    services.closeDesktopSessions = [sessions] { sessions->close(); };
    services.clipboard = std::make_shared<ClipboardSync>(
        MutterClipboard::open(sessions), [publisher](const std::string& text) { publisher->pushClipboard(text); }, log);
    log("serving the Wayland desktop through the compositor's remote-desktop interfaces");
    return services;
  }

  auto platform = X11MediaPlatform::open(display);
  if (!platform) {
    log("no X display to capture: " + platform.error());
    return services;
  }
  services.platform = *platform;
  services.input = std::make_shared<XTestInputBackend>(display);
  services.makeLoupe = [p = *platform](LoupeSource::JPEGCallback onJPEG) { return p->makeLoupe(std::move(onJPEG)); };
  if (auto clipboard = X11Clipboard::open(display)) {
    services.clipboard = std::make_shared<ClipboardSync>(
        *clipboard, [publisher](const std::string& text) { publisher->pushClipboard(text); }, log);
  } else {
    log("no clipboard sync: " + clipboard.error());
  }
  return services;
}
