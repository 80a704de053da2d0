/*
 * Turns keyboard settings into xkb keymap text and finds, for a keysym, the key, layout and
 * modifiers that type it. Rule names parsed from sway's configuration or taken from the
 * environment are compiled by `keymapTextOf`, and `setSession` takes such text as the base that
 * `rebuild` extends with the added keys. `find` searches the built keymap alone, while `findOrAdd`
 * may change the added keys and build it anew. `VirtualKeymap` takes no lock, so its users must
 * not call it from two threads at once; `SwayKeyboardWatch` calls back on its own thread.
 */
#include "platform/wayland/wlroots/SessionKeymap.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

#include "platform/wayland/wlroots/SwayIpc.hpp"

namespace {
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapFree>;
struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextFree>;

// The flag keeps xkbcommon from filling rule names left null out of the XKB_DEFAULT_* variables,
// so a keymap depends on the names passed in and the library's defaults.
ContextPtr newContext() { return ContextPtr(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)); }

KeymapPtr compile(xkb_context* context, std::string_view text) {
  // xkbcommon reads up to a terminating NUL, which a string_view need not have.
  const std::string s(text);
  return KeymapPtr(xkb_keymap_new_from_string(context, s.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::string textOf(xkb_keymap* keymap) {
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (!text) return {};
  std::string out(text);
  // xkbcommon allocates this string with malloc and leaves it to the caller to free.
  std::free(text);
  return out;
}

// The words of a line of sway's configuration: blanks split them, quotes keep them
// together, '#' starts a comment.
std::vector<std::string> wordsOf(std::string_view line) {
  // For example, `input * xkb_layout "de,us" # main` gives the four words input, *, xkb_layout and
  // de,us. A '#' inside a word is kept, and a quote left open runs to the end of the line.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else word.push_back(c);
      continue;
    }
    if (c == '#' && !inWord) break;
    if (c == '"' || c == '\'') {
      quote = c;
      // Set at the opening quote already, so that "" counts as a word, though an empty one.
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

bool setting(KeymapNames& names, const std::string& key, const std::string& value) {
  if (key == "xkb_layout") names.layout = value;
  else if (key == "xkb_variant") names.variant = value;
  else if (key == "xkb_options") names.options = value;
  else if (key == "xkb_model") names.model = value;
  else if (key == "xkb_rules") names.rules = value;
  else return false;
  return true;
}
}  // namespace

std::optional<KeymapNames> swayKeyboardNames(std::string_view config) {
  KeymapNames names;
  bool any = false;
  // The identifier of the `input` block being read; empty outside one.
  std::string block;
  // Counts the open braces of all blocks, not just `input` ones, so that the lines of another
  // block are not taken for top-level commands. Settings are read at depth 1 only.
  int depth = 0;
  size_t at = 0;
  // `at` may equal the size, where the last line is empty; `end` is then the size too, and the
  // next `at` lies past it and ends the loop.
  while (at <= config.size()) {
    const size_t end = std::min(config.find('\n', at), config.size());
    const auto words = wordsOf(config.substr(at, end - at));
    at = end + 1;
    if (words.empty()) continue;
    const bool forEveryKeyboard = [](const std::string& id) { return id == "*" || id == "type:keyboard"; }(
        words.size() > 1 ? words[1] : std::string());
    if (depth > 0) {
      if (words[0] == "}") {
        if (--depth == 0) block.clear();
      } else if (words.back() == "{") {
        ++depth;
      } else if (depth == 1 && (block == "*" || block == "type:keyboard") && words.size() >= 2) {
        // `setting` stands before `|| any` because it must run even when an earlier line has
        // already set `any`.
        any = setting(names, words[0], words[1]) || any;
      }
      continue;
    }
    if (words.back() == "{") {
      ++depth;
      if (words[0] == "input" && words.size() == 3) block = words[1];
      continue;
    }
    if (words[0] == "input" && words.size() >= 4 && forEveryKeyboard) any = setting(names, words[2], words[3]) || any;
  }
  if (!any || names.layout.empty()) return std::nullopt;
  return names;
}

std::optional<KeymapNames> environmentKeymapNames() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  KeymapNames names{get("XKB_DEFAULT_RULES"), get("XKB_DEFAULT_MODEL"), get("XKB_DEFAULT_LAYOUT"),
                    get("XKB_DEFAULT_VARIANT"), get("XKB_DEFAULT_OPTIONS")};
  if (names.layout.empty()) return std::nullopt;
  return names;
}

std::string keymapTextOf(const KeymapNames& names) {
  auto context = newContext();
  if (!context) return {};
  auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // These pointers reach into `names`, which outlives the call. Rules and layout get explicit
  // fallbacks; the other empty names go as null.
  const xkb_rule_names rules{orNull(names.rules) ? names.rules.c_str() : "evdev", orNull(names.model),
                             orNull(names.layout) ? names.layout.c_str() : "us", orNull(names.variant),
                             orNull(names.options)};
  return textOf(KeymapPtr(xkb_keymap_new_from_names(context.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS)).get());
}

// Compiling and writing out again removes differences of spacing and comments, so two texts of the
// same keymap can be compared as strings.
std::string normalizedKeymapText(std::string_view text) {
  auto context = newContext();
  if (!context) return {};
  return textOf(compile(context.get(), text).get());
}

VirtualKeymap::VirtualKeymap() : context_(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)) {
  setSession(keymapTextOf({}));
}

VirtualKeymap::~VirtualKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

bool VirtualKeymap::setSession(std::string_view text) {
  if (!context_) return false;
  // Compiled before any member is touched, so a text that fails leaves the present keymap and its
  // added keys as they were.
  auto session = compile(context_, text);
  if (!session) return false;
  session_ = textOf(session.get());
  added_.clear();
  // Key codes that X clients (through Xwayland) can also see, named and without symbols.
  empty_.clear();
  // X11 key codes are 8 bits wide: a keymap reaching to 708 is searched up to 255 only.
  const uint32_t last = std::min<uint32_t>(xkb_keymap_max_keycode(session.get()), 255);
  for (uint32_t key = xkb_keymap_min_keycode(session.get()); key <= last; ++key)
    if (xkb_keymap_key_get_name(session.get(), key) && xkb_keymap_num_layouts_for_key(session.get(), key) == 0)
      empty_.push_back(key);
  rebuild();
  return true;
}

// Starts from the desktop's text each time instead of patching the last result, so a key code
// given a new keysym keeps no trace of its old one. A pointer got from `keymap()` earlier is no
// longer held by this object afterwards.
void VirtualKeymap::rebuild() {
  std::string text = session_;
  // The added keys go at the end of the symbols section.
  const size_t symbols = text.find("xkb_symbols");
  // Relies on the form in which xkbcommon writes keymaps: a section's closing brace starts its
  // line, while those of the keys inside are indented. `session_` is in that form because
  // `setSession` stores the text written out again.
  const size_t close = symbols == std::string::npos ? std::string::npos : text.find("\n};", symbols);
  if (close != std::string::npos && !added_.empty()) {
    KeymapPtr session = compile(context_, session_);
    std::string keys;
    char name[64];
    for (const Added& a : added_) {
      const char* keyName = session ? xkb_keymap_key_get_name(session.get(), a.key) : nullptr;
      if (!keyName || xkb_keysym_get_name(a.keysym, name, sizeof name) <= 0) continue;
      keys += "\n\tkey <" + std::string(keyName) + "> { [ " + name + " ] };";
    }
    text.insert(close, keys);
  }
  KeymapPtr built = compile(context_, text);
  if (!built) {
    // What cannot be compiled is not handed to the compositor: the desktop's keymap alone.
    added_.clear();
    text = session_;
    built = compile(context_, text);
  }
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = built.release();
  text_ = std::move(text);
  ++version_;
}

uint32_t VirtualKeymap::layouts() const { return keymap_ ? xkb_keymap_num_layouts(keymap_) : 0; }

std::optional<VirtualKeymap::Typing> VirtualKeymap::find(uint32_t keysym, uint32_t preferredLayout) const {
  if (!keymap_ || keysym == XKB_KEY_NoSymbol) return std::nullopt;
  const uint32_t layouts = xkb_keymap_num_layouts(keymap_);
  const uint32_t first = xkb_keymap_min_keycode(keymap_), last = xkb_keymap_max_keycode(keymap_);
  for (uint32_t n = 0; n < layouts; ++n) {
    // The preferred layout comes first, then the others in order, each once. With 4 layouts and 2
    // preferred, n = 0, 1, 2, 3 gives layouts 2, 0, 1, 3. A preferred layout past the end counts
    // as the last.
    const uint32_t layout = n == 0 ? std::min(preferredLayout, layouts - 1) : (n <= preferredLayout ? n - 1 : n);
    // The lowest level first (a digit on its own key before the keypad's Num Lock level).
    for (uint32_t level = 0; level < 8; ++level)
      for (uint32_t key = first; key <= last; ++key) {
        if (level >= xkb_keymap_num_levels_for_key(keymap_, key, layout)) continue;
        const xkb_keysym_t* syms = nullptr;
        // A level that yields several keysyms at once is no match, and `syms[0]` is read only when
        // there is exactly one.
        if (xkb_keymap_key_get_syms_by_level(keymap_, key, layout, level, &syms) != 1 || syms[0] != keysym) continue;
        xkb_mod_mask_t masks[8];
        const size_t count = xkb_keymap_key_get_mods_for_level(keymap_, key, layout, level, masks, 8);
        if (count == 0) continue;
        // The plainest way to the level: no Caps Lock, the fewest modifiers.
        const xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CAPS);
        const xkb_mod_mask_t lockBit = lock == XKB_MOD_INVALID ? 0 : (1u << lock);
        // Optional because a mask of 0 is a real answer: no modifier is needed. For a capital A
        // reached by Shift or by Caps Lock, the Caps Lock mask is skipped and Shift remains.
        std::optional<xkb_mod_mask_t> best;
        for (size_t i = 0; i < count; ++i) {
          if (masks[i] & lockBit) continue;
          if (!best || std::popcount(masks[i]) < std::popcount(*best)) best = masks[i];
        }
        // The level is reachable with Caps Lock alone, so the search goes on with other keys.
        if (!best) continue;
        return Typing{key, layout, *best};
      }
  }
  return std::nullopt;
}

std::optional<VirtualKeymap::Typing> VirtualKeymap::findOrAdd(uint32_t keysym, uint32_t preferredLayout) {
  if (auto found = find(keysym, preferredLayout)) {
    // Moves a keysym just used to the end, so it is reused last: [a, b, c] becomes [b, c, a] when
    // a is typed. The loop then meets it again at the end, where the rotation changes nothing.
    for (size_t i = 0; i < added_.size(); ++i)
      if (added_[i].keysym == keysym) std::rotate(added_.begin() + static_cast<ptrdiff_t>(i),
                                                  added_.begin() + static_cast<ptrdiff_t>(i) + 1, added_.end());
    return found;
  }
  if (empty_.empty() || keysym == XKB_KEY_NoSymbol) return std::nullopt;
  if (added_.size() < empty_.size()) {
    // The added keys always occupy the first `added_.size()` entries of `empty_`, in whatever
    // order, so the entry at that index is free.
    added_.push_back({empty_[added_.size()], keysym});
  } else {
    // Every empty key code is taken: the one used longest ago types the new keysym.
    Added reused{added_.front().key, keysym};
    added_.erase(added_.begin());
    added_.push_back(reused);
  }
  // The returned key types the keysym only under the keymap of the new `version()`, so the
  // compositor needs that text before the key is pressed.
  rebuild();
  // Searched again for the layout and modifiers; gives none if `rebuild` had to fall back to the
  // desktop's keymap.
  return find(keysym, preferredLayout);
}

SwayKeyboardWatch::SwayKeyboardWatch(Callback onChange) : onChange_(std::move(onChange)) {
  // Each read opens a connection of its own, apart from the one that carries the events. It
  // captures nothing, so the thread can keep a copy.
  auto read = []() -> std::optional<KeymapNames> {
    auto ipc = SwayIpc::connect();
    if (!ipc) return std::nullopt;
    auto reply = ipc->request(SwayIpc::kGetConfig, {});
    if (!reply || !reply->is_object() || !(*reply)["config"].is_string()) return std::nullopt;
    return swayKeyboardNames((*reply)["config"].get<std::string>());
  };
  initial_ = read();
  auto events = SwayIpc::connect();
  // Without events no thread is started, and `initial_` remains the only result.
  if (!events || !events->subscribe(nlohmann::json::array({"workspace"}))) return;
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) return;
  thread_ = std::thread([this, read, ipc = std::move(*events), last = initial_]() mutable {
    for (;;) {
      pollfd fds[2] = {{ipc.fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the events, so a stop wins over a reload that is waiting.
      if (fds[1].revents) return;
      auto event = ipc.readEvent(std::chrono::milliseconds(0));
      if (!event) return;  // sway is gone
      if (!*event) continue;
      const auto& body = (*event)->body;
      // Sway announces a reload of its configuration as a workspace event whose change is
      // "reload"; other workspace events are passed over.
      if ((*event)->type != SwayIpc::kEventWorkspace || !body.is_object() || body.value("change", "") != "reload")
        continue;
      auto now = read();
      // A reload that leaves the keyboard settings alone is not reported. One that removes the
      // layout is, as an empty optional.
      if (now == last) continue;
      last = now;
      // Runs on this thread, so the callback must not destroy the watch, whose destructor joins
      // it.
      onChange_(std::move(now));
    }
  });
}

SwayKeyboardWatch::~SwayKeyboardWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Wakes the endless poll. The descriptor is closed only after the join, since the thread polls
    // it until then; a callback still running is waited for.
    [[maybe_unused]] auto r = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
}
