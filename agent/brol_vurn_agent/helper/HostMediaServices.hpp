#pragma once
// The media side of a host agent, the same for the application's own host and for the
// headless one of lock-screen mode: on an X11 display, capture and H.264 per display,
// XTest input, clipboard sync and magnifier captures; on a Wayland desktop (GNOME),
// capture, input, clipboard sync and magnifier through the compositor's remote-desktop
// interfaces (mutter's on GNOME, the desktop portal's elsewhere: no clipboard there), or
// on a wlroots compositor through its screen copy, virtual input and data control;
// system audio from the sound server's monitor of the default output; the
// viewer's microphone into the virtual microphone's ring. Everything publishes into the
// given runtime. The compositor's sessions are this start's own: once the desktop ended
// the sharing (its user stopped it, or the compositor went), none is opened again until
// the next start.
#include <functional>
#include <memory>
#include <string>

#include "runtime/AgentCore.hpp"
#include "media/SessionController.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

// `display`: ":N", or $DISPLAY when empty. `log`: the session controller's lines and the
// assembly's own; none: standard output. A part that cannot be had is left out and said
// once in `log` with its reason: without a display nothing is captured and no input is
// injected; without the X clipboard the clipboard is not synchronised. The sound server is
// reached only when a viewer asks for audio, and a failure is said then. `portalTokens`:
// where the desktop portal's restore token is kept (none: its user is asked at each start).
SessionController::Services hostMediaServices(const std::shared_ptr<AgentCore>& core, const std::string& display,
                                              std::function<void(const std::string&)> log,
                                              PortalTokenStore portalTokens = {});
