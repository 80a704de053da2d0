#pragma once
// Three hardware facts about this machine that new share links carry as tags: the chip,
// the processor count and the memory size. Each is computed once per process, on first
// use, from any thread.
#include <QString>
#include <optional>
#include <string_view>

namespace HostFacts {

// The reduced processor brand: the words after "apple " joined without blanks, "Intel"
// for an Intel processor, none otherwise.
const std::optional<QString>& chip();
// The processors the system has configured.
int cpuCores();
// The physical memory in whole GiB (remainder dropped).
int memGB();

// The reduction of a brand text (pure).
std::optional<QString> chipFromBrand(std::string_view brand);
// The value of the first "model name" line of a /proc/cpuinfo text; none without one.
std::optional<std::string> brandFromCpuinfo(std::string_view cpuinfo);

}  // namespace HostFacts
