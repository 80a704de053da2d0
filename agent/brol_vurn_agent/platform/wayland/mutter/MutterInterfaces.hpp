/*
 * String constants for addressing mutter over D-Bus: the session code passes kRemoteDesktop and
 * kScreenCast both as the service name and as the interface of that service's fixed object, while
 * the paths of sessions and streams come from mutter's replies.
 */
#pragma once
// The names of mutter's remote-desktop, screen-cast and display-configuration interfaces
// on the session bus.
namespace mutter {
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
}  // namespace mutter
