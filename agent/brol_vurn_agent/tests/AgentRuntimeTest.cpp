// The host agent core over a real runtime on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vurn_agent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/AgentCore.hpp"
#include "runtime/AgentEventThread.hpp"

namespace {
using namespace std::chrono_literals;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "bva-runtime-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

AgentStartOptions loopback(const TempDir& dir, uint16_t port = 0) {
  AgentStartOptions o;
  o.listenAddress = "127.0.0.1:" + std::to_string(port);
  o.dataDir = dir.path.string();
  o.advertiseHost = "127.0.0.1";
  return o;
}

TEST(AgentCoreRuntime, StartReportsPortAndPairing_SecondStartOnThatPortFails) {
  TempDir dir;
  auto core = AgentCore::start(loopback(dir));
  ASSERT_TRUE(core) << core.error().description;
  EXPECT_NE((*core)->handle(), nullptr);
  EXPECT_NE((*core)->port(), 0);
  EXPECT_TRUE((*core)->pairing().starts_with("vurnpair:1:")) << (*core)->pairing();

  TempDir other;
  auto second = AgentCore::start(loopback(other, (*core)->port()));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().description.find("Address already in use"), std::string::npos)
      << second.error().description;
  vurn_agent_shutdown((*core)->handle());  // as the owner stops it
}

TEST(AgentCoreRuntime, AdoptWithoutHandleOrPairingIsAnError) {
  VurnAgentStartResult result{};
  result.error = strdup("bind failed");
  auto a = AgentCore::adopt(result);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().description, "bind failed");

  VurnAgentStartResult bare{};
  bare.relay_pairing = strdup("vurnpair:1:r:x");  // released although the start failed
  auto b = AgentCore::adopt(bare);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().description, "unknown error");
}

TEST(AgentCoreRuntime, EventThreadStopsWithinAPollAndRunsItsEndHandlerBeforeReleasingTheCore) {
  TempDir dir;
  auto started = AgentCore::start(loopback(dir));
  ASSERT_TRUE(started) << started.error().description;
  std::weak_ptr<AgentCore> weak = *started;
  std::atomic<int> ended{0};
  std::atomic<bool> coreAliveAtEnd{false};
  AgentEventThread::Handlers h;
  h.handle = [](const AgentEvent::Event&) {};
  h.loopEnded = [&] {
    ++ended;
    coreAliveAtEnd = !weak.expired();
  };
  auto thread = AgentEventThread::start(std::move(*started), std::move(h));
  std::this_thread::sleep_for(300ms);  // at least one poll time-out passes
  EXPECT_FALSE(weak.expired());
  // As the owner stops a host agent: raise the stop flag, shut the runtime down, and
  // let the event thread release it.
  thread->requestStop();
  vurn_agent_shutdown(weak.lock()->handle());
  thread->join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(coreAliveAtEnd.load());
  EXPECT_TRUE(weak.expired());  // the thread held the last reference: the runtime is stopped
}
}  // namespace
