#include "platform/wayland/wlroots/VirtualKeymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/KeysymPlaces.hpp"
#include "platform/input/XkbOwners.hpp"

namespace {
// The name of the symbols of every keymap made here.
constexpr std::string_view kOwnSymbols = "brol-vurn-virtual-keyboard";
// xkb key codes are evdev key codes plus 8.
constexpr uint32_t kEvdevToXkb = 8;

using KeymapPtr = XkbOwned<xkb_keymap>;
using ContextPtr = XkbOwned<xkb_context>;

ContextPtr newContext() { return ContextPtr(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)); }

KeymapPtr compile(xkb_context* context, std::string_view text) {
  const std::string s(text);
  return KeymapPtr(xkb_keymap_new_from_string(context, s.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::string textOf(xkb_keymap* keymap) {
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (!text) return {};
  std::string out(text);
  std::free(text);
  return out;
}

// Where the name of a keymap text's symbols stands (between its quotes); npos without one.
std::pair<size_t, size_t> symbolsName(std::string_view text) {
  constexpr std::string_view kSection = "xkb_symbols";
  const size_t section = text.find(kSection);
  if (section == std::string_view::npos) return {std::string_view::npos, 0};
  size_t at = section + kSection.size();
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at >= text.size() || text[at] != '"') return {std::string_view::npos, 0};
  const size_t end = text.find('"', at + 1);
  if (end == std::string_view::npos) return {std::string_view::npos, 0};
  return {at + 1, end - at - 1};
}

// Where keysyms are typed: on key codes that X clients (through Xwayland) can also see
// (layouts put keysyms on multimedia codes past 255 too, EuroSign on KEY_EURO's, which
// those clients never get), the lowest level first (a digit on its own key before the
// keypad's Num Lock level).
KeysymPlaces::Search typedByClients() { return {.lastKey = 255}; }

std::optional<VirtualKeymap::Typing> typingAt(std::optional<KeysymPlaces::Place> place) {
  if (!place) return std::nullopt;
  return VirtualKeymap::Typing{place->key, place->mods};
}
}  // namespace

std::string keymapTextOf(const KeymapNames& names) {
  auto context = newContext();
  if (!context) return {};
  if (!names.file.empty()) {
    std::ifstream in(names.file, std::ios::binary);
    if (!in) return {};
    return textOf(compile(context.get(), std::string(std::istreambuf_iterator<char>(in), {})).get());
  }
  auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const xkb_rule_names rules{orNull(names.rules) ? names.rules.c_str() : "evdev", orNull(names.model),
                             orNull(names.layout) ? names.layout.c_str() : "us", orNull(names.variant),
                             orNull(names.options)};
  return textOf(KeymapPtr(xkb_keymap_new_from_names(context.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS)).get());
}

std::vector<std::string> keymapLayoutNames(std::string_view text) {
  auto context = newContext();
  KeymapPtr keymap = context ? compile(context.get(), text) : nullptr;
  std::vector<std::string> names;
  if (!keymap) return names;
  for (xkb_layout_index_t i = 0; i < xkb_keymap_num_layouts(keymap.get()); ++i) {
    const char* name = xkb_keymap_layout_get_name(keymap.get(), i);
    names.emplace_back(name ? name : "");
  }
  return names;
}

bool VirtualKeymap::isOwn(std::string_view text) {
  const auto [at, size] = symbolsName(text);
  return at != std::string_view::npos && text.substr(at, size) == kOwnSymbols;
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
  auto session = compile(context_, text);
  if (!session) return false;
  std::string written = textOf(session.get());
  if (written.empty() || isOwn(written)) return false;
  if (written == session_) return true;
  session_ = std::move(written);
  added_.clear();
  // Key codes that X clients (through Xwayland) can also see, named and without symbols,
  // and of no key a viewer's keyboard has.
  empty_.clear();
  const uint32_t last = std::min<uint32_t>(xkb_keymap_max_keycode(session.get()), 255);
  for (uint32_t key = std::max<uint32_t>(xkb_keymap_min_keycode(session.get()), kEvdevToXkb); key <= last; ++key)
    if (xkb_keymap_key_get_name(session.get(), key) && xkb_keymap_num_layouts_for_key(session.get(), key) == 0 &&
        !KeyCodeTable::macKeyCodeForEvdev(static_cast<uint16_t>(key - kEvdevToXkb)))
      empty_.push_back(key);
  rebuild();
  return true;
}

bool VirtualKeymap::rebuild() {
  std::string text = session_;
  // The added keys go at the end of the symbols section, named as ours.
  const size_t symbols = text.find("xkb_symbols");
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
  auto named = [](std::string& t) {
    if (const auto [at, size] = symbolsName(t); at != std::string::npos) t.replace(at, size, kOwnSymbols);
  };
  named(text);
  KeymapPtr built = compile(context_, text);
  const bool whole = built != nullptr;
  if (!whole) {
    // What cannot be compiled is not handed to the compositor: the desktop's keymap alone.
    added_.clear();
    text = session_;
    named(text);
    built = compile(context_, text);
  }
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = built.release();
  text_ = std::move(text);
  ++version_;
  return whole;
}

uint32_t VirtualKeymap::layouts() const { return keymap_ ? xkb_keymap_num_layouts(keymap_) : 0; }

std::optional<VirtualKeymap::Typing> VirtualKeymap::find(uint32_t keysym, uint32_t group) const {
  return typingAt(KeysymPlaces::find(keymap_, keysym, group, typedByClients()));
}

std::optional<VirtualKeymap::Typing> VirtualKeymap::findOnDesktopKey(uint32_t keysym, uint32_t group) const {
  KeysymPlaces::Search search = typedByClients();
  search.skip = [this](uint32_t key) { return std::find(empty_.begin(), empty_.end(), key) != empty_.end(); };
  return typingAt(KeysymPlaces::find(keymap_, keysym, group, search));
}

bool VirtualKeymap::isFree(uint32_t key, Clock::time_point now) const {
  const auto it = uses_.find(key);
  return it == uses_.end() || (it->second.typedAt && now - *it->second.typedAt >= kKeptAfterTyped);
}

void VirtualKeymap::typed(uint64_t placements, Clock::time_point at) {
  for (auto& [key, use] : uses_)
    if (!use.typedAt && use.placement <= placements) use.typedAt = at;
}

bool VirtualKeymap::awaitsTyping() const {
  return std::any_of(uses_.begin(), uses_.end(), [](const auto& u) { return !u.second.typedAt; });
}

std::optional<VirtualKeymap::Clock::time_point> VirtualKeymap::freeAt() const {
  Clock::time_point latest{};
  for (const auto& [key, use] : uses_) {
    if (!use.typedAt) return std::nullopt;
    latest = std::max(latest, *use.typedAt + kKeptAfterTyped);
  }
  return latest;
}

std::vector<std::optional<VirtualKeymap::Typing>> VirtualKeymap::place(std::span<const uint32_t> keysyms,
                                                                       uint32_t group, Clock::time_point now) {
  // What is free again is forgotten.
  std::erase_if(uses_, [&](const auto& u) { return u.second.typedAt && now - *u.second.typedAt >= kKeptAfterTyped; });
  std::vector<std::optional<Typing>> out;
  // The key codes these keysyms are typed on, which none of the others may take.
  std::vector<uint32_t> taken;
  auto isTaken = [&](uint32_t key) { return std::find(taken.begin(), taken.end(), key) != taken.end(); };
  bool added = false;
  const uint64_t placement = placements_ + 1;
  for (const uint32_t keysym : keysyms) {
    if (auto typing = findOnDesktopKey(keysym, group)) {
      out.push_back(typing);
      continue;
    }
    auto it = std::find_if(added_.begin(), added_.end(), [&](const Added& a) { return a.keysym == keysym; });
    if (it != added_.end()) {
      // Used again: the most recently used, kept for these keys too.
      const Added a = *it;
      added_.erase(it);
      added_.push_back(a);
      taken.push_back(a.key);
      uses_[a.key] = {placement, std::nullopt};
      out.push_back(Typing{a.key, 0});
      continue;
    }
    if (keysym == XKB_KEY_NoSymbol || empty_.empty()) {
      out.push_back(std::nullopt);
      continue;
    }
    std::optional<uint32_t> key;
    for (uint32_t code : empty_)
      if (isFree(code, now) && std::none_of(added_.begin(), added_.end(), [&](const Added& a) { return a.key == code; })) {
        key = code;
        break;
      }
    if (!key) {
      // Every free empty key code has a keysym: the one used longest ago that none of
      // these takes.
      auto oldest = std::find_if(added_.begin(), added_.end(),
                                 [&](const Added& a) { return !isTaken(a.key) && isFree(a.key, now); });
      // None is free: the rest go with a later keymap.
      if (oldest == added_.end()) break;
      key = oldest->key;
      added_.erase(oldest);
    }
    added_.push_back({*key, keysym});
    taken.push_back(*key);
    uses_[*key] = {placement, std::nullopt};
    out.push_back(Typing{*key, 0});
    added = true;
  }
  if (!taken.empty()) placements_ = placement;
  if (added && !rebuild()) {
    // Without the added keys: what was to go on them goes nowhere.
    for (auto& typing : out)
      if (typing && std::find(empty_.begin(), empty_.end(), typing->key) != empty_.end()) typing.reset();
  }
  return out;
}
