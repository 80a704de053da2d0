#pragma once
// XKB layouts by the names a keymap gives them ("German (no dead keys)"), as sway lists a
// keyboard's layouts: back to their layout and variant ("de", "nodeadkeys") through the
// list of layouts and variants that XKB's rules come with (rules/evdev.lst).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

class XkbRulesList {
 public:
  // The list's text: sections "! layout" ("  de   German") and "! variant"
  // ("  nodeadkeys   de: German (no dead keys)"), among others.
  explicit XkbRulesList(std::string_view text);
  // The list of the rules `rules` ("evdev" for none) in the first of xkbcommon's include
  // paths that has it; an empty list where none has.
  static XkbRulesList of(const std::string& rules);

  struct Layout {
    std::string layout, variant;
    bool operator==(const Layout&) const = default;
  };
  // The layout and variant a name describes; none for a name the list does not have (a
  // layout's own name before a variant's, the first of each).
  std::optional<Layout> find(std::string_view name) const;

 private:
  std::map<std::string, Layout, std::less<>> byName_;
};

// The keymap text whose layouts have the names `names`, in their order, with the rules,
// model and options of `base`: empty when the list of those rules does not have them all
// or the keymap gives them other names.
std::string keymapOfLayoutNames(const std::vector<std::string>& names, const KeymapNames& base);
