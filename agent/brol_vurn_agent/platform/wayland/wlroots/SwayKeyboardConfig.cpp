#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/wayland/wlroots/SwayIpc.hpp"

namespace {
// The words of a line of sway's configuration: blanks split them, quotes keep them
// together, '#' starts a comment.
std::vector<std::string> wordsOf(std::string_view line) {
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
  int depth = 0;
  size_t at = 0;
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

std::optional<KeymapNames> swayConfiguredKeyboardNames() {
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::nullopt;
  auto reply = ipc->request(SwayIpc::kGetConfig, {});
  if (!reply || !reply->is_object() || !(*reply)["config"].is_string()) return std::nullopt;
  return swayKeyboardNames((*reply)["config"].get<std::string>());
}
