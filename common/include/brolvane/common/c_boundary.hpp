#pragma once
// What the C interfaces of the libraries do at their boundary: an exception never unwinds
// into the C caller, and never ends the process either (the viewer functions run in the
// same process as the host service), so a call that fails inside gives its neutral value
// or an error code with a text.
#include <exception>
#include <new>
#include <optional>
#include <string>

namespace brolvane::common::c_boundary {

// Runs `f`; when it throws, the call gives `fallback`.
template <class F, class R>
R guarded(F&& f, R fallback) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

// Runs `f`; when it throws, nothing more happens.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// In a catch block: the text of the failure in flight as a runtime error ("runtime: out
// of memory", "runtime: " and the exception's own text), or none when not even that text
// can be made.
inline std::optional<std::string> runtime_text() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    try {
      return std::string("runtime: ") + e.what();
    } catch (...) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

// The text when runtime_text() has none.
inline constexpr const char* kOutOfMemory = "runtime: out of memory";

}  // namespace brolvane::common::c_boundary
