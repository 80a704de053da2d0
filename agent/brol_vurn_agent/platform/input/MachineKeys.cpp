/*
 * Turns the kernel's key bitmaps into sets of evdev key codes. machineKeyCodes() reads one bitmap
 * for each input* folder, has keyCodesOfBitmap() parse it and merges the results, so a key counts
 * once however many devices have it. A malformed bitmap adds nothing and leaves the other devices'
 * keys in place.
 */
#include "platform/input/MachineKeys.hpp"

#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

std::set<uint16_t> keyCodesOfBitmap(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  constexpr size_t kWordBits = sizeof(long) * CHAR_BIT;
  std::set<uint16_t> codes;
  // The last word holds codes 0 up, the one before it the next kWordBits, and so on.
  for (size_t w = 0; w < words.size(); ++w) {
    // With a 64-bit long, "1 0" gives its first word base 64, so that digit 1 stands for code 64.
    const size_t base = (words.size() - 1 - w) * kWordBits;
    const std::string_view word = words[w];
    // A longer word would spill into the codes of the word before it, so the whole text is
    // refused.
    if (word.size() * 4 > kWordBits) return {};
    // Each hexadecimal digit from the word's end holds the next four codes.
    for (size_t d = 0; d < word.size(); ++d) {
      const char c = word[word.size() - 1 - d];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
      const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
      for (int bit = 0; bit < 4; ++bit)
        if (nibble & (1 << bit)) codes.insert(static_cast<uint16_t>(base + d * 4 + static_cast<size_t>(bit)));
    }
  }
  return codes;
}

std::set<uint16_t> machineKeyCodes(const std::filesystem::path& inputClass) {
  std::set<uint16_t> codes;
  std::error_code error;
  // With `error` passed, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& device : std::filesystem::directory_iterator(inputClass, error)) {
    if (!device.path().filename().string().starts_with("input")) continue;
    std::ifstream in(device.path() / "capabilities" / "key");
    if (!in) continue;
    const auto keys = keyCodesOfBitmap(std::string(std::istreambuf_iterator<char>(in), {}));
    codes.insert(keys.begin(), keys.end());
  }
  return codes;
}
