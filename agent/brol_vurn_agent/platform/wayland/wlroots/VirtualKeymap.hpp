#pragma once
// The keymap of the host's virtual keyboard on a wlroots desktop: the desktop's own keymap
// (keys typed by place come out as the desktop's keyboards type them only when the
// virtual keyboard carries it), with keys added for characters it has no key for. Text is
// typed by keysym: on the key and level that type it in the layout group the desktop
// types in, or on a key code the keymap leaves empty, given the keysym. The empty key
// codes are few, so they are taken again, the one used longest ago first: any amount of
// text gets keys, one keymap for as much of it as the empty key codes carry at once.
//
// A key code is given another keysym only once its keys have been typed (the compositor
// has handled them) and kKeptAfterTyped has passed since: an X client (through Xwayland)
// looks a key up in the keymap when it handles the key, and takes a new keymap as soon as
// it reads of it, so a key it reads late together with a keymap sent after it would type
// that keymap's keysym. The key codes of keys that a viewer's keyboard has (Ro and Yen of
// Japanese keyboards, F19 and so on: whatever the key table knows), typed by place, are
// never given keysyms.
//
// Every keymap made here names its symbols as the host's own, so that a keymap the
// compositor hands back is told from the desktop's by its text alone.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

struct xkb_context;
struct xkb_keymap;

// The keymap text of rule names (a US keyboard for empty ones) or of their keymap file;
// empty when they do not compile.
std::string keymapTextOf(const KeymapNames& names);
// The names of a keymap's layouts ("German", "English (US)"), as sway lists them for its
// keyboards; none when the text does not compile.
std::vector<std::string> keymapLayoutNames(std::string_view text);

class VirtualKeymap {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kKeptAfterTyped{1000};

  VirtualKeymap();
  ~VirtualKeymap();
  VirtualKeymap(const VirtualKeymap&) = delete;
  VirtualKeymap& operator=(const VirtualKeymap&) = delete;

  // Whether a keymap's text is one that a VirtualKeymap made (here or in another process).
  static bool isOwn(std::string_view text);

  // The desktop's keymap. The keys added for characters stay when it is the one the
  // keymap has already, and are dropped for another. False (and the keymap kept) when
  // the text does not compile or is one made here.
  bool setSession(std::string_view text);
  // The keymap as the virtual keyboard carries it (the desktop's with the added keys).
  const std::string& text() const { return text_; }
  xkb_keymap* keymap() const { return keymap_; }
  // Bumped at every change of text().
  uint64_t version() const { return version_; }
  uint32_t layouts() const;

  // How a keysym is typed: the key (an xkb key code) and the modifier mask of its level.
  struct Typing {
    uint32_t key = 0;
    uint32_t mods = 0;
    bool operator==(const Typing&) const = default;
  };
  // The key that types a keysym while the desktop types in layout group `group` (each
  // key in the layout it takes for that group); none when no key does.
  std::optional<Typing> find(uint32_t keysym, uint32_t group) const;
  // Keys for text at `now`: for the first of `keysyms`, as many as one keymap carries, the
  // key each is typed on (none for one that no key can type): the keymap's own, the key
  // code it was given before, or an empty key code given the keysym: one not given any
  // before, else the one used longest ago that none of these takes, of those free (typed
  // and kept long enough). None at all when no key code is free for the first: freeAt()
  // says from when every one is. The keymap changes (and its version) only where keysyms
  // were given keys.
  std::vector<std::optional<Typing>> place(std::span<const uint32_t> keysyms, uint32_t group, Clock::time_point now);
  // How many times keys were placed on added key codes so far.
  uint64_t placements() const { return placements_; }
  // The keys placed on added key codes up to the `placements`th time have been typed, at
  // `at` (the compositor has handled them).
  void typed(uint64_t placements, Clock::time_point at);
  // Whether keys placed on added key codes are not known to be typed yet.
  bool awaitsTyping() const;
  // When every added key code is free again; none while some await typed(). Once it has
  // passed, place() has as many empty key codes as there are.
  std::optional<Clock::time_point> freeAt() const;

 private:
  // The keymap text of the desktop's with the added keys; false (and the desktop's alone)
  // when it does not compile.
  bool rebuild();
  std::optional<Typing> findOnDesktopKey(uint32_t keysym, uint32_t group) const;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::string session_;
  std::string text_;
  uint64_t version_ = 0;
  // Key codes with a name and no symbols, free for added keysyms.
  std::vector<uint32_t> empty_;
  // Added keysyms on their key codes, the most recently used last.
  struct Added {
    uint32_t key;
    uint32_t keysym;
  };
  std::vector<Added> added_;
  // Empty key codes that keys were placed on lately (kept across desktop keymaps): the
  // placement they were last used in, and when that was typed.
  struct Use {
    uint64_t placement = 0;
    std::optional<Clock::time_point> typedAt;
  };
  std::map<uint32_t, Use> uses_;
  uint64_t placements_ = 0;
  bool isFree(uint32_t key, Clock::time_point now) const;
};
