#pragma once
// Logging facade of the core libraries. Lines carry a bracketed target tag, e.g.
// "[quic] handshake failed: ...". spdlog does the writing; nothing of it leaks here.
#include <fmt/format.h>

#include <string_view>

namespace brolvane::common::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// Lines below this level are dropped. The default is Info, or the value of the
// environment variable BROLVANE_LOG ("trace", "debug", "info", "warn", "error", "off").
void set_level(Level level);
Level level();
bool enabled(Level level);

// Writes one line "[target] message" to stderr at the given level.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// Test hook: every written line also goes to this sink while it is set (nullptr to clear).
using Sink = void (*)(Level, std::string_view target, std::string_view message, void* ctx);
void set_test_sink(Sink sink, void* ctx);

}  // namespace brolvane::common::log
