#pragma once
// Runs a program with an argument vector (never a shell), its input from /dev/null, and
// waits for it within a time limit.
#include <chrono>
#include <string>
#include <vector>

struct ProcessResult {
  // The exit status; -1 when the program could not be started, was killed by a signal
  // or overran its time limit.
  int exitStatus = -1;
  // Standard output, then standard error, each cut at 64 KiB.
  std::string output;
  std::string errors;
  bool ok() const { return exitStatus == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] is looked up on PATH when it holds no "/".
  virtual ProcessResult run(const std::vector<std::string>& argv) = 0;
};

class SpawnProcessRunner final : public ProcessRunner {
 public:
  explicit SpawnProcessRunner(std::chrono::milliseconds timeLimit = std::chrono::seconds(30)) : limit_(timeLimit) {}
  ProcessResult run(const std::vector<std::string>& argv) override;

 private:
  std::chrono::milliseconds limit_;
};
