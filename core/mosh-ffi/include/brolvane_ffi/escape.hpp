#pragma once
// The escape key in front of the keystrokes: Ctrl-^ then "." asks to close, Ctrl-^ then
// Ctrl-Z asks to suspend, Ctrl-^ then "`" sends one Ctrl-^.
#include <cstdint>
#include <span>
#include <vector>

namespace brolvane_ffi::escape {

enum class Request : uint8_t { Close = 0, Suspend = 1 };

class EscapeFilter {
 public:
  static constexpr uint8_t kEscapeByte = 0x1E;
  static constexpr uint8_t kLiteralKey = 0x60;

  struct Output {
    std::vector<uint8_t> bytes;
    std::vector<Request> requests;
  };

  void process_byte(uint8_t b, Output& out);
  Output process_bytes(std::span<const uint8_t> bytes);
  bool after_escape() const { return after_escape_; }

 private:
  bool after_escape_ = false;
};

}  // namespace brolvane_ffi::escape
