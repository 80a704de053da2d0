// What a host lets go of for a viewer that goes while it holds a key and a button, on
// each route a viewer takes (QUIC, WebRTC, the cloud stream relay): the viewer is a
// process of its own (bvt-held-viewer) that holds Shift (a key of its own), A with Shift's
// flag and the left button. Killed, the host's events let go of the keys and the button within
// 2 s (nothing comes from a killed viewer, not even its transport's own traffic); closed
// or kicked, they come before "disconnected"; alive and quiet, nothing is let go for 10 s
// (its transport's own traffic says that it is there).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "AppProcess.hpp"
#include "fake_cloud.hpp"
#include "relay_host.hpp"

namespace {

using namespace relay_test;
using fake_cloud::FakeCloud;

enum class Route { quic, webrtc, streamRelay };
enum class Way { killed, closed, kicked, quiet };
using Row = std::tuple<Route, Way>;

std::string name(Route r) {
  switch (r) {
    case Route::quic: return "quic";
    case Route::webrtc: return "webrtc";
    case Route::streamRelay: return "streamRelay";
  }
  return "?";
}
std::string name(Way w) {
  switch (w) {
    case Way::killed: return "killed";
    case Way::closed: return "closed";
    case Way::kicked: return "kicked";
    case Way::quiet: return "quietViewerKeepsItsKeys";
  }
  return "?";
}

void PrintTo(const Row& r, std::ostream* os) { *os << name(std::get<0>(r)) << "/" << name(std::get<1>(r)); }

// The host's events of the viewer's presses, and of their releases.
const std::vector<std::string> kPresses{
    R"({"type":"input","event":{"kind":"mouseDown","button":0}})",
    R"({"type":"input","event":{"kind":"keyDown","keycode":56,"modifiers":1}})",
    R"({"type":"input","event":{"kind":"keyDown","keycode":0,"modifiers":1}})",
};
const std::vector<std::string> kReleases{
    R"({"type":"input","event":{"kind":"keyUp","keycode":0,"modifiers":0}})",
    R"({"type":"input","event":{"kind":"keyUp","keycode":56,"modifiers":0}})",
    R"({"type":"input","event":{"kind":"mouseUp","button":0}})",
};
bool isRelease(const std::string& e) {
  return e.find(R"("kind":"keyUp")") != std::string::npos || e.find(R"("kind":"mouseUp")") != std::string::npos;
}

// The held viewer's process, at `host` by `route`; none (with a failure) when the host does
// not wait on the stream relay.
std::unique_ptr<app_test::ChildProcess> startHeldViewer(Route route, Host& host, FakeCloud& cloud) {
  std::vector<std::string> argv{BVT_HELD_VIEWER_EXE};
  switch (route) {
    case Route::quic: argv.push_back(host.pairing); break;
    case Route::webrtc: argv.insert(argv.end(), {host.cloud_pairing, cloud.base_url(), "test-token"}); break;
    case Route::streamRelay:
      // The relay passes nothing on to a host that is not there yet: the host first.
      if (!eventually([&] { return cloud.connected(host.room, "stream", "agent"); })) {
        ADD_FAILURE() << "the host does not wait on the stream relay";
        return nullptr;
      }
      argv.insert(argv.end(), {host.websocket_pairing, cloud.base_url(), "test-token"});
      break;
  }
  // The viewer's environment is the test's (its sanitizer settings and GStreamer's).
  std::map<std::string, std::string> env;
  for (char** v = environ; *v; ++v) {
    const std::string entry = *v;
    if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return std::make_unique<app_test::ChildProcess>(argv, env);
}

class HeldInput : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { pin_ice_to_loopback(); }

  void SetUp() override {
    host_ = std::make_unique<Host>(HostOptions{.cloud_base = cloud_.base_url(), .cloud_token = "test-token"});
    ASSERT_NE(host_->agent, nullptr);
    host_->push_screen();
    viewer_ = startHeldViewer(std::get<0>(GetParam()), *host_, cloud_);
  }

  // Host events until `done` holds for those that came (or `limit` passes): all of them.
  std::vector<std::string> events(std::chrono::milliseconds limit,
                                  const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto end = Clock::now() + limit;
    while (!done(seen_) && Clock::now() < end) {
      std::string e = take_text(vurn_agent_poll_event(host_->agent, 20));
      if (!e.empty()) seen_.push_back(std::move(e));
    }
    return seen_;
  }
  bool has(const std::string& event) const { return std::ranges::count(seen_, event) > 0; }
  bool hasAll(const std::vector<std::string>& wanted) const {
    return std::ranges::all_of(wanted, [&](const std::string& e) { return has(e); });
  }
  size_t indexOf(const std::string& prefix) const {
    const auto it = std::ranges::find_if(seen_, [&](const std::string& e) { return e.starts_with(prefix); });
    return static_cast<size_t>(it - seen_.begin());
  }
  std::string said() const {
    std::string out = "host events:";
    for (const auto& e : seen_) out += "\n  " + e;
    return out + "\nviewer:\n" + viewer_->output();
  }

  FakeCloud cloud_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<app_test::ChildProcess> viewer_;
  std::vector<std::string> seen_;
};

TEST_P(HeldInput, NothingStaysHeldOnceTheViewerIsGone) {
  events(60s, [&](const std::vector<std::string>&) { return hasAll(kPresses); });
  ASSERT_TRUE(hasAll(kPresses)) << "the viewer's presses did not come\n" << said();
  const auto connected = std::ranges::find_if(seen_, [](const std::string& e) { return e.starts_with(R"({"type":"connected")"); });
  ASSERT_NE(connected, seen_.end()) << said();
  const uint64_t key = number_in(*connected, "session_key");
  const auto releasesThen = [&](std::chrono::milliseconds limit) {
    events(limit, [&](const std::vector<std::string>&) { return hasAll(kReleases); });
    return hasAll(kReleases);
  };
  switch (std::get<1>(GetParam())) {
    case Way::killed: {
      viewer_->signal(SIGKILL);
      const auto t0 = Clock::now();
      EXPECT_TRUE(releasesThen(2s)) << "not let go within 2 s of the viewer's end\n" << said();
      EXPECT_LT(Clock::now() - t0, 2s);
      break;
    }
    case Way::closed:
    case Way::kicked: {
      if (std::get<1>(GetParam()) == Way::closed) viewer_->signal(SIGTERM);
      else vurn_agent_kick_session(host_->agent, key);
      events(10s, [&](const std::vector<std::string>&) { return indexOf(R"({"type":"disconnected")") < seen_.size(); });
      ASSERT_LT(indexOf(R"({"type":"disconnected")"), seen_.size()) << "the session did not end\n" << said();
      for (const auto& r : kReleases)
        EXPECT_LT(indexOf(r), indexOf(R"({"type":"disconnected")")) << r << " not before the end\n" << said();
      break;
    }
    case Way::quiet: {
      events(10s, [](const std::vector<std::string>& seen) { return std::ranges::any_of(seen, isRelease); });
      EXPECT_FALSE(std::ranges::any_of(seen_, isRelease)) << "let go of a live viewer's keys\n" << said();
      EXPECT_EQ(viewer_->wait(0ms), std::nullopt) << "the viewer ended\n" << said();
      // Then gone: let go at once.
      viewer_->signal(SIGKILL);
      EXPECT_TRUE(releasesThen(2s)) << said();
      break;
    }
  }
  // Each once: a release of what was let go is not made again.
  for (const auto& r : kReleases) EXPECT_LE(std::ranges::count(seen_, r), 1) << r << "\n" << said();
}

INSTANTIATE_TEST_SUITE_P(Table, HeldInput,
                         ::testing::Combine(::testing::Values(Route::quic, Route::webrtc, Route::streamRelay),
                                            ::testing::Values(Way::killed, Way::closed, Way::kicked, Way::quiet)),
                         [](const auto& info) {
                           return name(std::get<0>(info.param)) + "_" + name(std::get<1>(info.param));
                         });

}  // namespace

namespace {

// Over a stream relay slower than the video (a busy upload), the host's pings and the
// viewer's answers wait behind the video: a live viewer that holds the left button, quiet,
// keeps it for 10 s all the same (it says by itself that it is there, and that counts when
// it arrives); killed, what it holds is let go at once.
TEST(HeldInputOverASlowRelay, ALiveViewerKeepsWhatItHoldsAndAKilledOneLetsGo) {
  pin_ice_to_loopback();
  FakeCloud cloud(fake_cloud::Options{.stream_bytes_per_second_to_viewers = 40'000});
  Host host(HostOptions{.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  // A changing screen: 20 KB frames 30 times a second, fifteen times what the relay passes on.
  std::atomic<bool> pushing{true};
  std::thread screen([&] {
    for (uint64_t n = 0; pushing; ++n) {
      const auto au = access_unit(n, n % 30 == 0, 20'000);
      vurn_agent_push_video_frame(host.agent, 0, au.data(), au.size(), n, n % 30 == 0);
      std::this_thread::sleep_for(33ms);
    }
  });
  struct Join {
    std::atomic<bool>& on;
    std::thread& t;
    ~Join() {
      on = false;
      t.join();
    }
  } join{pushing, screen};
  auto viewer = startHeldViewer(Route::streamRelay, host, cloud);
  ASSERT_NE(viewer, nullptr);
  std::vector<std::string> seen;
  const auto take = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      std::string e = take_text(vurn_agent_poll_event(host.agent, 20));
      if (!e.empty()) seen.push_back(std::move(e));
    }
  };
  const auto has = [&](const std::string& e) { return std::ranges::count(seen, e) > 0; };
  const auto said = [&] {
    std::string out = "host events:";
    for (const auto& e : seen)
      if (!e.starts_with(R"({"type":"networkStats")")) out += "\n  " + e;
    return out + "\nviewer:\n" + viewer->output();
  };
  take(60s, [&] { return std::ranges::all_of(kPresses, has); });
  ASSERT_TRUE(std::ranges::all_of(kPresses, has)) << "the viewer's presses did not come\n" << said();
  take(10s, [&] { return std::ranges::any_of(seen, isRelease); });
  EXPECT_FALSE(std::ranges::any_of(seen, isRelease)) << "let go of a live viewer's button\n" << said();
  viewer->signal(SIGKILL);
  const auto t0 = Clock::now();
  take(2s, [&] { return std::ranges::all_of(kReleases, has); });
  EXPECT_TRUE(std::ranges::all_of(kReleases, has)) << "not let go within 2 s of the viewer's end\n" << said();
  EXPECT_LT(Clock::now() - t0, 2s);
}

}  // namespace
