// Programs run with an argument list, their output, exit status and time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "helper/ProcessRunner.hpp"

namespace {
using namespace std::chrono_literals;

TEST(ProcessRunner, OutputStatusAndArgumentsAsGiven) {
  SystemProcessRunner runner;
  // The second "sh" becomes $0, so "$@" holds just the three arguments after it. printf repeats
  // its format for each one, and $HOME coming back unexpanded shows that they reach the program as
  // plain text.
  auto r = runner.run({"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$HOME;", "'"}, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b|$HOME;|'|");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(ProcessRunner, AProgramOverItsLimitIsKilled) {
  SystemProcessRunner runner;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = runner.run({"sleep", "30"}, 300ms);
  EXPECT_FALSE(r);
  // Far below the 30 s sleep, yet well above 300 ms, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Also when it closed its output early.
  auto quiet = runner.run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 300ms);
  EXPECT_FALSE(quiet);
}

TEST(ProcessRunner, AMissingProgramIsAnError) {
  SystemProcessRunner runner;
  auto r = runner.run({"/nonexistent/brol-vurn-test-program"}, 1s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/brol-vurn-test-program"), std::string::npos);
  EXPECT_FALSE(runner.run({}, 1s));
}

TEST(ProcessRunner, LargeOutputIsCappedAndDoesNotStall) {
  SystemProcessRunner runner;
  auto r = runner.run({"head", "-c", "3000000", "/dev/zero"}, 20s);
  // head exits with 0 only once all 3,000,000 bytes are written, so the runner has to keep reading
  // past the cap and drop the rest, or head would block on a full pipe.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out.size(), SystemProcessRunner::kOutputCap);
}
}  // namespace
