#pragma once
// The keymap of the host's virtual keyboard on a wlroots desktop: the desktop's own keymap
// (keys typed by place come out as the desktop's keyboards type them only when the
// virtual keyboard carries it), with keys added for characters it has no key for. Text is
// typed by keysym: on the key and level that type it in the layout group the desktop
// types in, or on a spare key code given the keysym (SpareKeyCodes.hpp: a key code is
// given another keysym only long after its keys were typed, the one used longest ago
// first). The virtual keyboard's keymap is its own, so every key code that X clients
// (through Xwayland) also see and that no key of a viewer's keyboard reaches is spare,
// whether or not the desktop's keymap gives it symbols (a key of the desktop's keyboards
// there is not one the viewer types): some hundred and twenty of them, so that an X client
// that reads its keys late still reads each with the keysym it was typed with. Key codes
// whose press changes the keyboard's state (the desktop's modifier keys without a place,
// such as Hyper or the third level's) are left out, and those without a name in the
// keymap are given one. The key codes of keys that a viewer's keyboard has (Ro and Yen of
// Japanese keyboards, F19 and so on: whatever the key table knows), typed by place, keep
// their symbols and are never given keysyms.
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

#include "platform/input/SpareKeyCodes.hpp"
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
  using Clock = SpareKeyCodes::Clock;
  static constexpr std::chrono::milliseconds kKeptAfterTyped = SpareKeyCodes::kKeptAfterTyped;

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
  // code it was given before, or a spare key code given the keysym, the free one used
  // longest ago. None at all when no key code is free for the first: freeAt() says from
  // when every one is. The keymap changes (and its version) only where keysyms were given
  // keys. `give`: whether spare key codes may be given keysyms now; without, the keys end
  // before the first keysym that would need one.
  std::vector<std::optional<Typing>> place(std::span<const uint32_t> keysyms, uint32_t group, Clock::time_point now,
                                           bool give = true);
  // How many times keys were placed on spare key codes so far.
  uint64_t placements() const { return placements_; }
  // The keys placed on spare key codes up to the `placements`th time have been typed, at
  // `at` (the compositor has handled them).
  void typed(uint64_t placements, Clock::time_point at) { spare_.typed(placements, at); }
  // Whether keys placed on spare key codes are not known to be typed yet.
  bool awaitsTyping() const { return spare_.awaitsTyping(); }
  // When every spare key code is free again; none while some await typed(). Once it has
  // passed, place() has as many spare key codes as there are.
  std::optional<Clock::time_point> freeAt() const { return spare_.freeAt(); }
  // The key codes keysyms may be given, those to give first first.
  const std::vector<uint32_t>& spareCodes() const { return spare_.codes(); }

 private:
  // The spare key codes of the desktop's keymap, and its text with a name for each of them
  // that has none.
  void findSpareCodes(xkb_keymap* session);
  // The keymap text of the desktop's with the added keys; false (and the desktop's alone)
  // when it does not compile.
  bool rebuild();
  std::optional<Typing> findOnDesktopKey(uint32_t keysym, uint32_t group) const;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::string session_;
  // The desktop's keymap text with the names given to spare key codes that had none.
  std::string named_;
  std::string text_;
  uint64_t version_ = 0;
  SpareKeyCodes spare_;
  std::map<uint32_t, std::string> names_;  // of the spare key codes
  uint64_t placements_ = 0;
};
