// vurn_agent_stop without vurn_agent_shutdown destroys the agent on its own: the server,
// the serve loop's pending accept and any viewer session are all released.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "vurn_agent.h"
#include "vurn_net/client.hpp"
#include "vurn_proto/pairing.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature, hence the two
// branches.
#define VURN_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURN_TEST_LSAN 1
#endif
#endif
#ifdef VURN_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Leaks found so far, when the build has LeakSanitizer; the check itself reports them.
int leak_check() {
#ifdef VURN_TEST_LSAN
  // The recoverable form returns nonzero on leaks and lets the process go on, so the test can
  // report the failure itself.
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

// The coroutine starts lazily and takes p by reference, so the caller's pairing must outlive the
// connect.
asio::awaitable<vurn_net::Result<vurn_net::ClientConn>> do_connect(const vurn_proto::Pairing& p) {
  vurn_proto::Pairing pairing = p;
  vurn_net::HelloValues hello;
  hello.token = p.token;
  hello.name = "viewer";
  hello.width = 1280;
  hello.height = 720;
  hello.scale = 1.0f;
  hello.session_key = 7;
  co_return co_await vurn_net::VurnClient::connect(std::move(pairing), std::move(hello));
}

class AgentStop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vurn-agent-stop-" + std::to_string(rd()) + std::to_string(rd()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_P(AgentStop, StopAloneReleasesEverything) {
  const bool with_viewer = GetParam();
  // Port 0 lets the system pick a free port.
  VurnAgentStartResult r = vurn_agent_start("127.0.0.1:0", dir_.c_str(), "127.0.0.1", nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, false, nullptr, 0, nullptr, false);
  ASSERT_EQ(r.status, 0) << (r.error ? r.error : "");
  ASSERT_NE(r.handle, nullptr);
  auto pairing = vurn_proto::Pairing::parse(r.pairing);
  // Each returned string is freed before the next assertion can leave the test; a kept one would
  // show up in the leak check.
  vurn_agent_free_string(r.pairing);
  vurn_agent_free_string(r.relay_pairing);
  vurn_agent_free_string(r.cloudflare_pairing);
  vurn_agent_free_string(r.websocket_pairing);
  vurn_agent_free_string(r.connection_key);
  ASSERT_TRUE(pairing);

  {
    // Declared before the viewer so that it is destroyed after the connection that uses it.
    asio::io_context viewer_io;
    std::optional<vurn_net::ClientConn> viewer;
    if (with_viewer) {
      auto fut = asio::co_spawn(viewer_io, do_connect(*pairing), asio::use_future);
      // This thread runs the viewer's loop in slices of at most 100 ms; a connect that hangs fails
      // after 20 s instead of blocking in get().
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit)
        viewer_io.run_one_for(100ms);
      ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
      auto c = fut.get();
      ASSERT_TRUE(c) << c.error().to_string();
      viewer = std::move(*c);
      // Waits up to 500 * 10 ms = 5 s for the host to register the viewer.
      for (int i = 0; i < 500 && !vurn_agent_client_connected(r.handle); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(vurn_agent_client_connected(r.handle));
    }
    // Stops while the viewer is still connected, so the host has to release a live session.
    vurn_agent_stop(r.handle);
    viewer.reset();
  }
  // Runs after the block so that the viewer and its io_context are already gone.
  EXPECT_EQ(leak_check(), 0);
}

INSTANTIATE_TEST_SUITE_P(Viewers, AgentStop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithViewer" : "Idle"; });

}  // namespace
