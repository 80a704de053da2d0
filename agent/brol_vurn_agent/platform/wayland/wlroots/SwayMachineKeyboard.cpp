#include "platform/wayland/wlroots/SwayMachineKeyboard.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/wayland/wlroots/VirtualKeymap.hpp"
#include "platform/wayland/wlroots/XkbLayoutNames.hpp"

namespace fs = std::filesystem;

namespace {
// The first line of a small sysfs file; none where it cannot be read.
std::optional<std::string> sysfsLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The identifier sway gives an input device: its vendor and product (sysfs has them in
// hex) in decimal, and its name without blanks at either end, its blanks and unprintable
// characters made underscores.
std::optional<std::string> swayIdentifierOf(const std::string& name, const std::string& vendor,
                                            const std::string& product) {
  unsigned long v = 0, p = 0;
  try {
    v = std::stoul(vendor, nullptr, 16);
    p = std::stoul(product, nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  constexpr std::string_view kBlanks = " \f\n\r\t\v";
  const size_t start = name.find_first_not_of(kBlanks);
  std::string shown =
      start == std::string::npos ? std::string() : name.substr(start, name.find_last_not_of(kBlanks) - start + 1);
  for (char& c : shown)
    if (c == ' ' || !std::isprint(static_cast<unsigned char>(c))) c = '_';
  return std::to_string(v) + ":" + std::to_string(p) + ":" + shown;
}

// The letter keys of a keyboard's three rows.
constexpr std::pair<unsigned, unsigned> kLetterRows[] = {{KEY_Q, KEY_P}, {KEY_A, KEY_L}, {KEY_Z, KEY_M}};

// Whether a device's key bitmap (sysfs's capabilities/key: hex words of the kernel's long,
// the most significant first, leading zero words left out) has every letter key. The
// kernel's long is taken to be this program's, as udev takes it.
bool hasLetterKeys(const std::string& bitmap) {
  constexpr unsigned kWordBits = sizeof(unsigned long) * CHAR_BIT;
  std::vector<unsigned long> words;
  std::istringstream in(bitmap);
  for (std::string word; in >> word;) {
    try {
      words.push_back(std::stoul(word, nullptr, 16));
    } catch (const std::exception&) {
      return false;
    }
  }
  std::ranges::reverse(words);  // the least significant first
  const auto has = [&](unsigned key) {
    const size_t index = key / kWordBits;
    return index < words.size() && (words[index] >> (key % kWordBits) & 1UL);
  };
  for (auto [first, last] : kLetterRows)
    for (unsigned key = first; key <= last; ++key)
      if (!has(key)) return false;
  return true;
}
}  // namespace

bool isSwayMachineKeyboard(const nlohmann::json& input) {
  if (!input.is_object() || input.value("type", "") != "keyboard") return false;
  return input.contains("libinput") || input.value("name", "") != "virtual keyboard";
}

std::map<std::string, bool> kernelLetterKeyboards(const fs::path& sysfs) {
  std::map<std::string, bool> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfs / "class" / "input", ec)) {
    // The devices, not their handlers' nodes (event3, mouse0) beside them.
    const fs::path& device = entry.path();
    if (!device.filename().string().starts_with("input")) continue;
    const auto name = sysfsLine(device / "name"), vendor = sysfsLine(device / "id" / "vendor"),
               product = sysfsLine(device / "id" / "product");
    if (!name || !vendor || !product) continue;
    const auto identifier = swayIdentifierOf(*name, *vendor, *product);
    if (!identifier) continue;
    const bool letters = hasLetterKeys(sysfsLine(device / "capabilities" / "key").value_or(""));
    out[*identifier] = out[*identifier] || letters;
  }
  return out;
}

std::vector<std::string> swayLayoutNames(const nlohmann::json& keyboard) {
  std::vector<std::string> names;
  if (keyboard.is_object() && keyboard.contains("xkb_layout_names") && keyboard["xkb_layout_names"].is_array())
    for (const auto& name : keyboard["xkb_layout_names"])
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

const nlohmann::json* swayUserKeyboard(const nlohmann::json& inputs, const SwayKeyboardClues& clues) {
  if (!inputs.is_array()) return nullptr;
  const auto letters = kernelLetterKeyboards(clues.sysfs);
  const nlohmann::json* best = nullptr;
  int bestRank = -1;
  for (const auto& input : inputs) {
    if (!isSwayMachineKeyboard(input)) continue;
    const std::string identifier = input.value("identifier", "");
    const auto listed = letters.find(identifier);
    if (listed != letters.end() && !listed->second) continue;  // keys, no letters
    const bool named = clues.config && clues.config->namesKeyboard(identifier);
    const bool typedOn = !clues.typedOn.empty() && swayLayoutNames(input) == clues.typedOn;
    const int rank = (named ? 4 : 0) + (listed != letters.end() ? 2 : 0) + (typedOn ? 1 : 0);
    if (rank > bestRank) {
      best = &input;
      bestRank = rank;
    }
  }
  return best;
}

std::string swayKeyboardKeymap(const nlohmann::json& keyboard, const SwayInputConfig& config) {
  const auto layouts = swayLayoutNames(keyboard);
  const std::string identifier = keyboard.is_object() ? keyboard.value("identifier", "") : std::string();
  auto names = config.keyboardNames(identifier);
  if (!names) names = environmentKeymapNames();
  std::string text = keymapTextOf(names.value_or(KeymapNames{}));
  if (!text.empty() && keymapLayoutNames(text) == layouts) return text;
  return keymapOfLayoutNames(layouts, config.settings(identifier));
}

SwayMachineKeyboard swayMachineKeyboard(const nlohmann::json& inputs, const SwayKeyboardClues& clues) {
  const nlohmann::json* keyboard = swayUserKeyboard(inputs, clues);
  if (!keyboard) return {};
  const SwayInputConfig none;
  return {keyboard->value("identifier", ""), swayLayoutNames(*keyboard),
          swayKeyboardKeymap(*keyboard, clues.config ? *clues.config : none)};
}
