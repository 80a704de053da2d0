#pragma once
// The keyboard layout of a wlroots desktop, for the host's virtual keyboard: keys typed
// by place come out as the desktop's own keyboards type them only when the virtual
// keyboard carries the same keymap.
//
// Where the keymap comes from, best first: the one the compositor hands its clients for
// a keyboard of the desktop (exact; WlrootsConnection reports it), sway's input
// configuration for keyboards (read over its IPC socket, again at each reload), the
// XKB_DEFAULT_* variables the session started with, and a US keyboard.
//
// VirtualKeymap is that keymap with keys added for characters it has no key for: text
// is typed by keysym, on the key and level that type it, or on a key code the keymap
// leaves empty, given the missing keysym.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct xkb_context;
struct xkb_keymap;

// XKB rule names ("evdev", "pc105", "de", "nodeadkeys", "compose:ralt").
struct KeymapNames {
  std::string rules, model, layout, variant, options;
  bool operator==(const KeymapNames&) const = default;
};

// The settings for every keyboard in a sway configuration's text (`input * ...` and
// `input type:keyboard ...`, one line or a block; later ones win); none when it sets no
// layout.
std::optional<KeymapNames> swayKeyboardNames(std::string_view config);
// XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT, _OPTIONS; none without a layout.
std::optional<KeymapNames> environmentKeymapNames();
// The keymap text of rule names (a US keyboard for empty ones); empty when they do not
// compile.
std::string keymapTextOf(const KeymapNames& names);
// The keymap text as xkbcommon writes it again, for telling keymaps apart; empty when it
// does not compile.
std::string normalizedKeymapText(std::string_view text);

class VirtualKeymap {
 public:
  VirtualKeymap();
  ~VirtualKeymap();
  VirtualKeymap(const VirtualKeymap&) = delete;
  VirtualKeymap& operator=(const VirtualKeymap&) = delete;

  // The desktop's keymap; keys added for characters before are dropped. False (and the
  // keymap kept) when the text does not compile.
  bool setSession(std::string_view text);
  // The keymap as the virtual keyboard carries it (the desktop's with the added keys).
  const std::string& text() const { return text_; }
  xkb_keymap* keymap() const { return keymap_; }
  // Bumped at every change of text().
  uint64_t version() const { return version_; }

  // How a keysym is typed: the key (an xkb key code), the layout group and the modifier
  // mask of its level.
  struct Typing {
    uint32_t key = 0;
    uint32_t layout = 0;
    uint32_t mods = 0;
    bool operator==(const Typing&) const = default;
  };
  // The key of a keysym, in `preferredLayout` first; none when no key types it.
  std::optional<Typing> find(uint32_t keysym, uint32_t preferredLayout) const;
  // As find(), adding the keysym on an empty key code when no key types it (the key added
  // longest ago is taken again once all are used); none when the keymap has no empty
  // key code.
  std::optional<Typing> findOrAdd(uint32_t keysym, uint32_t preferredLayout);
  uint32_t layouts() const;

 private:
  void rebuild();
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

// Sway's keyboard configuration as it changes: reads it at start and again at each
// reload of sway's configuration (an event of its IPC socket), on a thread of its own,
// and hands each new one to `onChange` there. Nothing without sway.
class SwayKeyboardWatch {
 public:
  using Callback = std::function<void(std::optional<KeymapNames>)>;
  // Reads the configuration once before it returns (`initial`).
  explicit SwayKeyboardWatch(Callback onChange);
  ~SwayKeyboardWatch();
  SwayKeyboardWatch(const SwayKeyboardWatch&) = delete;
  SwayKeyboardWatch& operator=(const SwayKeyboardWatch&) = delete;
  const std::optional<KeymapNames>& initial() const { return initial_; }

 private:
  Callback onChange_;
  std::optional<KeymapNames> initial_;
  int stop_ = -1;
  std::thread thread_;
};
