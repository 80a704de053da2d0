#include "platform/wayland/wlroots/VirtualKeymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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
  spare_.dropKeysyms();
  findSpareCodes(session.get());
  rebuild();
  return true;
}

namespace {
// Where text goes at the end of a keymap text's section (before its closing line); npos
// without that section.
size_t sectionEnd(std::string_view text, std::string_view section) {
  const size_t at = text.find(section);
  return at == std::string_view::npos ? at : text.find("\n};", at);
}

// A line of the symbols section that gives a key one keysym alone, whatever it had.
std::string keyLine(std::string_view name, uint32_t keysym) {
  char symbol[64];
  if (xkb_keysym_get_name(keysym, symbol, sizeof symbol) <= 0) return {};
  return "\n\treplace key <" + std::string(name) + "> { [ " + symbol + " ] };";
}
}  // namespace

void VirtualKeymap::findSpareCodes(xkb_keymap* session) {
  names_.clear();
  named_ = session_;
  // Key codes X clients (through Xwayland) can also see, of no key a viewer's keyboard
  // has; those without a name named here (four characters at most, as X's keymap
  // compiler reads names).
  std::vector<uint32_t> codes;
  std::string keycodeNames;
  const uint32_t last = std::min<uint32_t>(xkb_keymap_max_keycode(session), 255);
  for (uint32_t key = std::max<uint32_t>(xkb_keymap_min_keycode(session), kEvdevToXkb); key <= last; ++key) {
    if (KeyCodeTable::macKeyCodeForEvdev(static_cast<uint16_t>(key - kEvdevToXkb))) continue;
    if (const char* name = xkb_keymap_key_get_name(session, key)) {
      names_[key] = name;
    } else {
      char ours[8];
      std::snprintf(ours, sizeof ours, "BV%02X", key);
      if (xkb_keymap_key_by_name(session, ours) != XKB_KEYCODE_INVALID) continue;
      names_[key] = ours;
      keycodeNames += "\n\t<" + std::string(ours) + "> = " + std::to_string(key) + ";";
    }
    codes.push_back(key);
  }
  if (const size_t end = sectionEnd(named_, "xkb_keycodes"); end != std::string::npos) named_.insert(end, keycodeNames);
  // Each given a keysym at once: those whose press then changes the keyboard's state (a
  // modifier of the desktop's on them gives the keysym its action) are left out. Should
  // that not compile, only the named key codes the desktop leaves empty are spare.
  constexpr uint32_t kProbe = 0x01004E00;  // a character on no key
  std::string probe = named_;
  std::string keys;
  for (const uint32_t key : codes) keys += keyLine(names_[key], kProbe);
  if (const size_t end = sectionEnd(probe, "xkb_symbols"); end != std::string::npos) probe.insert(end, keys);
  KeymapPtr probed = compile(context_, probe);
  std::erase_if(codes, [&](uint32_t key) {
    if (!probed) return !xkb_keymap_key_get_name(session, key) || xkb_keymap_num_layouts_for_key(session, key) != 0;
    const XkbOwned<xkb_state> state(xkb_state_new(probed.get()));
    const xkb_keysym_t* syms = nullptr;
    return !state || xkb_state_update_key(state.get(), key, XKB_KEY_DOWN) != 0 ||
           xkb_keymap_key_get_syms_by_level(probed.get(), key, 0, 0, &syms) != 1 || syms[0] != kProbe;
  });
  if (!probed) named_ = session_;
  // Those the desktop's keymap leaves empty first.
  std::stable_partition(codes.begin(), codes.end(),
                        [&](uint32_t key) { return xkb_keymap_num_layouts_for_key(session, key) == 0; });
  std::erase_if(names_, [&](const auto& n) { return std::find(codes.begin(), codes.end(), n.first) == codes.end(); });
  spare_.setCodes(std::move(codes));
}

bool VirtualKeymap::rebuild() {
  std::string text = named_;
  // The added keys go at the end of the symbols section, named as ours.
  if (const size_t end = sectionEnd(text, "xkb_symbols"); end != std::string::npos && !spare_.keysyms().empty()) {
    std::string keys;
    for (const auto& [key, keysym] : spare_.keysyms()) keys += keyLine(names_[key], keysym);
    text.insert(end, keys);
  }
  auto named = [](std::string& t) {
    if (const auto [at, size] = symbolsName(t); at != std::string::npos) t.replace(at, size, kOwnSymbols);
  };
  named(text);
  KeymapPtr built = compile(context_, text);
  const bool whole = built != nullptr;
  if (!whole) {
    // What cannot be compiled is not handed to the compositor: the desktop's keymap alone.
    spare_.dropKeysyms();
    text = named_;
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
  search.skip = [this](uint32_t key) { return spare_.has(key); };
  return typingAt(KeysymPlaces::find(keymap_, keysym, group, search));
}

std::vector<std::optional<VirtualKeymap::Typing>> VirtualKeymap::place(std::span<const uint32_t> keysyms,
                                                                       uint32_t group, Clock::time_point now,
                                                                       bool give) {
  std::vector<std::optional<Typing>> out;
  bool used = false, added = false;
  const uint64_t placement = placements_ + 1;
  for (const uint32_t keysym : keysyms) {
    if (auto typing = findOnDesktopKey(keysym, group)) {
      out.push_back(typing);
      continue;
    }
    if (keysym == XKB_KEY_NoSymbol || spare_.codes().empty()) {
      out.push_back(std::nullopt);
      continue;
    }
    if (!give && !spare_.codeOf(keysym)) break;
    const auto placed = spare_.place(keysym, placement, now);
    // None is free: the rest go with a later keymap.
    if (!placed) break;
    used = true;
    added = added || placed->given;
    out.push_back(Typing{placed->code, 0});
  }
  if (used) placements_ = placement;
  if (added && !rebuild()) {
    // Without the added keys: what was to go on them goes nowhere.
    for (auto& typing : out)
      if (typing && spare_.has(typing->key)) typing.reset();
  }
  return out;
}
