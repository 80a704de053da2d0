#pragma once
// The keymap of the host's virtual keyboard on a wlroots desktop: the desktop's own keymap
// (keys typed by place come out as the desktop's keyboards type them only when the
// virtual keyboard carries it), with keys added for characters it has no key for. Text is
// typed by keysym: on the key and level that type it in the layout group the desktop
// types in, or on a key code the keymap leaves empty, given the keysym. The empty key
// codes are few, so they are taken again, the one used longest ago first: any amount of
// text gets keys, one keymap for as much of it as the empty key codes carry at once.
//
// Every keymap made here names its symbols as the host's own, so that a keymap the
// compositor hands back is told from the desktop's by its text alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

struct xkb_context;
struct xkb_keymap;

// The keymap text of rule names (a US keyboard for empty ones); empty when they do not
// compile.
std::string keymapTextOf(const KeymapNames& names);

class VirtualKeymap {
 public:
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
  // Keys for text: for the first of `keysyms`, as many as one keymap carries, the key each
  // is typed on (none for one that no key can type): the keymap's own, or an empty key
  // code given the keysym, one not given before or else the one used longest ago that
  // none of these takes. At least one. The keymap changes (and its version) only where
  // keysyms were given keys.
  std::vector<std::optional<Typing>> place(std::span<const uint32_t> keysyms, uint32_t group);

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
};
