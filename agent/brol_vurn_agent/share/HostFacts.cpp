/*
 * Reads processor and memory facts from /proc/cpuinfo and sysconf. For the chip, the file's text
 * is reduced to a brand string and that to a short name; both steps work on plain text and need no
 * particular machine. chip, cpuCores and memGB each compute their value on the first call and keep
 * it for the life of the process, with thread-safe initialisation.
 */
#include "share/HostFacts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<QString> readChip() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto brand = HostFacts::brandFromCpuinfo(text.str());
  return brand ? HostFacts::chipFromBrand(*brand) : std::nullopt;
}

}  // namespace

namespace HostFacts {

std::optional<std::string> brandFromCpuinfo(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    const auto end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    // The last line may lack a line feed. npos + 1 would wrap to 0 and scan the same text forever,
    // so that case empties the view.
    cpuinfo = end == std::string_view::npos ? std::string_view{} : cpuinfo.substr(end + 1);
    const auto colon = line.find(':');
    // Trimming the key matters because a tab can stand before the colon, as in "model name\t: X".
    // The first such line decides, even with an empty value.
    if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "model name") continue;
    return std::string(trimmed(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// "Apple M2 Pro" becomes "m2pro", a brand containing "intel" in any case becomes "Intel", and any
// other brand gives no value.
std::optional<QString> chipFromBrand(std::string_view brand) {
  std::string lower(trimmed(brand));
  if (lower.empty()) return std::nullopt;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view kApple = "apple ";
  if (const auto at = lower.find(kApple); at != std::string::npos) {
    std::string joined;
    for (char c : lower.substr(at + kApple.size()))
      if (c != ' ') joined.push_back(c);
    if (joined.empty()) return std::nullopt;
    return QString::fromUtf8(joined.data(), static_cast<qsizetype>(joined.size()));
  }
  if (lower.find("intel") != std::string::npos) return QStringLiteral("Intel");
  return std::nullopt;
}

const std::optional<QString>& chip() {
  static const std::optional<QString> value = readChip();
  return value;
}

int cpuCores() {
  // Counts configured processors, including those offline; a failed query (-1) becomes 1.
  static const int value = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)));
  return value;
}

int memGB() {
  static const int value = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    // Whole GiB, rounded down: 4000000 pages of 4096 bytes are about 15.26 GiB and give 15. The
    // product is taken in 64 bits so that it also fits where long has 32.
    return static_cast<int>((static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(size)) >> 30);
  }();
  return value;
}

}  // namespace HostFacts
