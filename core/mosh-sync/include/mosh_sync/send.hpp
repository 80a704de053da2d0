#pragma once
#include <cstdint>
#include <variant>

namespace mosh_sync::send {

namespace send_error {
// A difference was asked for from a base state that is not held.
struct UnknownBase {
  uint64_t num;
  bool operator==(const UnknownBase&) const = default;
};
}  // namespace send_error
using SendError = std::variant<send_error::UnknownBase>;

}  // namespace mosh_sync::send
