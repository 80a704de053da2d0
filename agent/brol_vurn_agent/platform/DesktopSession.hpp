#pragma once
// Which kind of desktop session this process runs in, and whether its compositor offers
// what a host needs there. An X11 session is served through the X server; a Wayland
// session only through its compositor's remote-desktop interfaces (GNOME's mutter offers
// them on the session bus; other compositors through the desktop portal), never through Xwayland, which shows only X11 windows.
#include "platform/permissions/AccessPermissions.hpp"

enum class DesktopSessionKind { x11, wayland };

// Wayland when XDG_SESSION_TYPE says "wayland" or WAYLAND_DISPLAY is set; X11 otherwise.
DesktopSessionKind desktopSessionKind();

// Whether mutter's remote-desktop, screen-cast and display-configuration interfaces are
// on the session bus now. False without a session bus. The names' owners are watched on a
// thread of the process's own from the first call on: the first call waits for the first
// answer (a few seconds at most), every later one only reads what the watch saw last.
bool mutterRemoteDesktopOffered();

// Which remote-desktop interfaces this Wayland session offers: mutter's own where they are
// there (GNOME), else a wlroots compositor's screen copy (sway and the others built on
// wlroots; input and clipboard through its other protocols where it has them), else the
// desktop portal's screen-cast portal, with its remote-desktop portal where it has one
// (other compositors), else none. Watched as above (the bus by its name owners, a wlroots
// compositor by a look every 2 s, each on a thread of its own, so that a check never
// connects to either); a wlroots compositor that has gone since reads as none.
enum class WaylandRemoteDesktop { mutter, wlroots, portal, none };
WaylandRemoteDesktop waylandRemoteDesktop();

// Whether sway's IPC takes a virtual display on this session's wlroots compositor, as
// watched (never asked here).
bool swayVirtualDisplayOffered();

// What this Wayland session lacks of what a host serves (AccessPermissions.hpp): control
// only where it offers a screen cast without input (a wlroots compositor without the
// virtual keyboard or pointer, a desktop portal without its remote-desktop portal).
DesktopLack waylandLack();
