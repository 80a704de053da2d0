#pragma once
// The layout group a GNOME desktop types in, where GNOME says it. GNOME Shell keeps its
// user's input sources in the settings of org.gnome.desktop.input-sources: `sources` in
// the order it lays their layouts out as the groups of the keymap it gives mutter, and
// `mru-sources` with the one in use first, written as its user picks one (the shell
// locks the keymap's group for it at the same time). The compositor tells the group in
// use only to the client whose surface has the keyboard; these settings tell it to
// anyone. A thread of its own follows their changes on a GLib main context of its own,
// so that asking never waits on the settings.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _GMainContext;

class GnomeInputSourceWatch {
 public:
  // An input source as the settings name it: its type ("xkb", or "ibus" for an input
  // method) and its id ("de", "us+dvorak").
  struct Source {
    std::string type, id;
    bool operator==(const Source&) const = default;
  };

  // Follows the session's settings where the desktop is GNOME's (XDG_CURRENT_DESKTOP
  // names it) and the settings have the schema; elsewhere the group is never known (a
  // desktop without the shell does not keep them up to date).
  GnomeInputSourceWatch();
  ~GnomeInputSourceWatch();
  GnomeInputSourceWatch(const GnomeInputSourceWatch&) = delete;
  GnomeInputSourceWatch& operator=(const GnomeInputSourceWatch&) = delete;

  // The group the desktop types in, as the settings said it last; none when they do not
  // say it.
  std::optional<uint32_t> groupInUse() const;

  // The group of the source in use (the first of `mru`) in the keymap GNOME Shell makes
  // of `sources`: the shell lays out each layout once, in their order, three to a keymap
  // (the fourth group is its locale's layout), so the group is the source's place among
  // them, past every third. None when the source in use is not a layout of `sources`, or
  // when an input method comes before it (its engine's layout, which takes a group too,
  // is not known here), or when `mru` is empty.
  static std::optional<uint32_t> groupOf(const std::vector<Source>& sources, const std::vector<Source>& mru);

 private:
  void run();
  void take(std::optional<uint32_t> group);

  mutable std::mutex mutex_;
  std::optional<uint32_t> group_;
  // Whether a reading of the settings was taken (each change after it is told).
  bool taken_ = false;
  std::atomic<bool> stopping_{false};
  _GMainContext* context_ = nullptr;
  std::thread thread_;
};
