/*
 * Turns the layout names a keymap shows back into a keymap text. The rules list is parsed into a
 * map from description to layout and variant; each wanted name is looked up there, the hits are
 * joined into comma-separated lists, and the keymap made from them must give the same names back.
 * Failure at any of these steps comes out as an empty string, so callers never get a keymap with
 * only some of the layouts.
 */
#include "platform/wayland/wlroots/XkbLayoutNames.hpp"

#include <xkbcommon/xkbcommon.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/input/XkbOwners.hpp"
#include "platform/wayland/wlroots/VirtualKeymap.hpp"

namespace {
constexpr std::string_view kListBlanks = " \t\r";

// The result is a view into `s`, so it lasts only as long as the text behind it; blank input gives
// an empty view.
std::string_view trimmedEntry(std::string_view s) {
  const size_t start = s.find_first_not_of(kListBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kListBlanks) - start + 1);
}
}  // namespace

XkbRulesList::XkbRulesList(std::string_view text) {
  std::string_view section;
  // Variants after every layout, so that a layout's own name wins over a variant's.
  std::vector<std::pair<std::string, Layout>> variants;
  size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline ends at the text's size; `at` then passes the size and the
    // loop stops.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("!")) {
      section = trimmedEntry(line.substr(1));
      continue;
    }
    const std::string_view entry = trimmedEntry(line);
    const size_t gap = entry.find_first_of(kListBlanks);
    if (entry.empty() || gap == std::string_view::npos) continue;
    const std::string name(entry.substr(0, gap));
    std::string_view description = trimmedEntry(entry.substr(gap));
    if (section == "layout") {
      // emplace keeps the entry already there, so the first of two equal descriptions wins.
      byName_.emplace(std::string(description), Layout{name, ""});
    } else if (section == "variant") {
      // "de: German (no dead keys)"
      const size_t colon = description.find(": ");
      if (colon == std::string_view::npos) continue;
      // "nodeadkeys   de: German (no dead keys)" is stored under "German (no dead keys)" as layout
      // "de", variant "nodeadkeys".
      variants.emplace_back(std::string(description.substr(colon + 2)),
                            Layout{std::string(description.substr(0, colon)), name});
    }
  }
  for (auto& [description, layout] : variants) byName_.emplace(std::move(description), std::move(layout));
}

XkbRulesList XkbRulesList::of(const std::string& rules) {
  XkbOwned<xkb_context> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return XkbRulesList(std::string_view());
  const std::string file = "rules/" + (rules.empty() ? std::string("evdev") : rules) + ".lst";
  for (unsigned i = 0; i < xkb_context_num_include_paths(context.get()); ++i) {
    const char* root = xkb_context_include_path_get(context.get(), i);
    if (!root) continue;
    std::ifstream in(std::filesystem::path(root) / file, std::ios::binary);
    // The temporary string may go afterwards, since the map holds copies. The first file that
    // opens ends the search, even an empty one.
    if (in) return XkbRulesList(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return XkbRulesList(std::string_view());
}

std::optional<XkbRulesList::Layout> XkbRulesList::find(std::string_view name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

std::string keymapOfLayoutNames(const std::vector<std::string>& names, const KeymapNames& base) {
  if (names.empty()) return {};
  const auto list = XkbRulesList::of(base.rules);
  KeymapNames wanted{.rules = base.rules, .model = base.model, .options = base.options};
  bool anyVariant = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto found = list.find(names[i]);
    if (!found) return {};
    // Both lists must stay in step by position: a "de" with "nodeadkeys" followed by a plain "us"
    // gives "de,us" and "nodeadkeys,".
    wanted.layout += (i ? "," : "") + found->layout;
    wanted.variant += (i ? "," : "") + found->variant;
    anyVariant = anyVariant || !found->variant.empty();
  }
  if (!anyVariant) wanted.variant.clear();
  std::string text = keymapTextOf(wanted);
  if (text.empty() || keymapLayoutNames(text) != names) return {};
  return text;
}
