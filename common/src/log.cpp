/*
 * Filters log lines by an atomic level and writes them to stderr through one spdlog logger. The
 * header's templates ask enabled() before formatting; write() itself does not filter. A test sink,
 * guarded by its own mutex, sees each line before spdlog does.
 */
#include "brolvane/common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace brolvane::common::log {
namespace {

// Matching is exact and case-sensitive; an unknown value such as "INFO" falls back to Info.
Level level_from_env() {
  const char* v = std::getenv("BROLVANE_LOG");
  if (v == nullptr) return Level::Info;
  std::string_view s(v);
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "warn") return Level::Warn;
  if (s == "error") return Level::Error;
  if (s == "off") return Level::Off;
  return Level::Info;
}

// The environment is read once, on first use; later changes come through set_level().
std::atomic<int>& current_level() {
  static std::atomic<int> lvl{static_cast<int>(level_from_env())};
  return lvl;
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("brolvane", sink);
    lg->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
    // Lets everything through, so that current_level() is the one place that filters.
    lg->set_level(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::mutex sink_mutex;
Sink test_sink = nullptr;
void* test_ctx = nullptr;

}  // namespace

void set_level(Level l) { current_level().store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(current_level().load(std::memory_order_relaxed)); }
bool enabled(Level l) {
  // Relies on the order of the enum: at Info (2), Warn (3) passes and Debug (1) does not. At Off
  // (5) nothing passes.
  return l != Level::Off && static_cast<int>(l) >= current_level().load(std::memory_order_relaxed);
}

void write(Level l, std::string_view target, std::string_view message) {
  {
    // The sink runs under this mutex, so it must not log or call set_test_sink(), which would lock
    // it again. In return, once set_test_sink() returns, the former sink is no longer running.
    std::lock_guard lock(sink_mutex);
    if (test_sink != nullptr) test_sink(l, target, message, test_ctx);
  }
  // The message is passed as an argument, so braces in it are printed as they are.
  logger().log(to_spd(l), "[{}] {}", target, message);
}

void set_test_sink(Sink sink, void* ctx) {
  std::lock_guard lock(sink_mutex);
  test_sink = sink;
  test_ctx = ctx;
}

}  // namespace brolvane::common::log
