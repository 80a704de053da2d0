/*
 * Assembles the services of a session controller for the desktop this process runs in. Audio and
 * microphone are set up first, because they work without a display; then exactly one of the
 * portal, compositor or X11 branches adds the platform, input and loupe, with clipboard sync where
 * it can be opened. A display that cannot be opened is logged and leaves those members unset, so a
 * caller has to expect partly filled services.
 */
#include "platform/HostMediaServices.hpp"

#include <cstdio>

#include "helper/VirtualMicFeed.hpp"
#include "media/AudioCapture.hpp"
#include "media/ClipboardSync.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/DesktopSession.hpp"
#include "platform/wayland/mutter/MutterClipboard.hpp"
#include "platform/wayland/RemoteDesktopInputBackend.hpp"
#include "platform/audio/PulseAudioSource.hpp"
#include "platform/wayland/WaylandMediaPlatform.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XTestInputBackend.hpp"

SessionController::Services hostMediaServices(const std::shared_ptr<AgentCore>& core, const std::string& display,
                                              std::function<void(const std::string&)> log,
                                              PortalTokenStore portalTokens) {
  // The newline is joined to the text so that a line goes out in one fwrite, and the flush makes
  // it appear at once even when stdout is a pipe or a file.
  if (!log) {
    log = [](const std::string& line) {
      const std::string text = line + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  SessionController::Services services;
  // One publisher is shared by the video side, the audio side and the clipboard callbacks below.
  auto publisher = std::make_shared<RuntimePublisher>(core);
  services.publisher = publisher;
  services.log = log;
  // System audio from the default output's monitor, and the viewer's microphone: they
  // need no display.
  services.audioPublisher = publisher;
  // Only a factory is stored here: the capture and its PulseAudio source are made when it is
  // called.
  services.makeAudioCapture = [](bool opus, SystemAudioCapture::ConfigCallback onConfig,
                                 SystemAudioCapture::EncodedCallback onEncoded) {
    return AudioCapture::create(opus, std::move(onConfig), std::move(onEncoded), std::make_unique<PulseAudioSource>());
  };
  services.makeMicFeed = [] { return VirtualMicFeed::create(); };

  // A Wayland desktop is served through its compositor, never through Xwayland (which
  // shows and reaches only X11 windows).
  if (desktopSessionKind() == DesktopSessionKind::wayland) {
    // Only the portal has a branch of its own. Mutter, wlroots and none all go on to
    // WaylandMediaPlatform::open(), whose error is logged when it fails.
    const auto offered = waylandRemoteDesktop();
    if (offered == WaylandRemoteDesktop::portal) {
      // The portal's session (and its question to the user) comes with the first viewer.
      auto portal = std::make_shared<PortalSessionHolder>(std::move(portalTokens));
      auto platform = WaylandMediaPlatform::openPortal(portal);
      services.platform = platform;
      // Platform and input get the same holder, so that both work on one portal session.
      services.input = std::make_shared<RemoteDesktopInputBackend>(portal);
      services.makeLoupe = [platform](LoupeSource::JPEGCallback onJPEG) { return platform->makeLoupe(std::move(onJPEG)); };
      log("no clipboard sync: the desktop portal offers no clipboard");
      log("serving the Wayland desktop through the desktop portal");
      return services;
    }
    auto wayland = WaylandMediaPlatform::open();
    if (!wayland) {
      log("no Wayland desktop to capture: " + wayland.error());
      return services;
    }
    services.platform = *wayland;
    services.input = std::make_shared<RemoteDesktopInputBackend>();
    // The lambda keeps its own copy of the handle, because the local result is gone by the time a
    // loupe is asked for.
    services.makeLoupe = [p = *wayland](LoupeSource::JPEGCallback onJPEG) { return p->makeLoupe(std::move(onJPEG)); };
    if (auto clipboard = MutterClipboard::open()) {
      services.clipboard = std::make_shared<ClipboardSync>(
          *clipboard, [publisher](const std::string& text) { publisher->pushClipboard(text); }, log);
    } else {
      // A missing clipboard costs only the sync; screen and input are still served.
      log("no clipboard sync: " + clipboard.error());
    }
    log("serving the Wayland desktop through the compositor's remote-desktop interfaces");
    return services;
  }

  auto platform = X11MediaPlatform::open(display);
  if (!platform) {
    log("no X display to capture: " + platform.error());
    return services;
  }
  services.platform = *platform;
  // Platform, input and clipboard are all given the same display name, so that they act on the
  // same X server.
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
