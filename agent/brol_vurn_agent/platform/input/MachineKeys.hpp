#pragma once
// The keys the machine's input devices have, as the kernel lists them in sysfs: each
// device's capabilities/key is a bitmap of evdev key codes in hexadecimal words of the
// kernel's long (here taken as this program's), the most significant word first.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

// The evdev key codes of one capabilities/key bitmap.
std::set<uint16_t> keyCodesOfBitmap(std::string_view text);
// The evdev key codes that any input device under `inputClass` (sysfs' input class, each
// device an input* folder) has; none where it cannot be read.
std::set<uint16_t> machineKeyCodes(const std::filesystem::path& inputClass = "/sys/class/input");
