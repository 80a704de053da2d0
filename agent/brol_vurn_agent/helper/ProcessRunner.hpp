#pragma once
// Runs a program with an argument list (never through a shell), collects its output
// and waits for it within a time limit; a program over its limit is killed.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // An error when the program cannot be started or runs over the limit.
  virtual std::expected<ProcessResult, std::string> run(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds limit) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  // Output beyond this many bytes per stream is read and dropped.
  static constexpr size_t kOutputCap = 1 << 20;
  std::expected<ProcessResult, std::string> run(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit) override;
};
