// A host end and a viewer end on loopback, negotiated through the fake signalling room.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fake_cloud.hpp"
#include "test_util.hpp"
#include "vurn_webrtc/webrtc.hpp"

namespace vurn_webrtc {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using webrtc_test::Runtime;
namespace asio = boost::asio;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

// Signalling without trickle support: the SDP carries every candidate.
class NoTrickle final : public Signaling {
 public:
  // Keeps a reference only, so the wrapped signalling must outlive this object.
  explicit NoTrickle(Signaling& inner) : inner_(inner) {}
  asio::awaitable<Result<void>> post_offer(std::string r, std::string s) override { return inner_.post_offer(r, s); }
  asio::awaitable<Result<std::optional<std::string>>> get_offer(std::string r) override { return inner_.get_offer(r); }
  asio::awaitable<Result<void>> post_answer(std::string r, std::string s) override { return inner_.post_answer(r, s); }
  asio::awaitable<Result<std::optional<std::string>>> get_answer(std::string r) override {
    return inner_.get_answer(r);
  }
  // With supports_trickle returning false, neither end may call the two candidate methods; a call
  // fails the test but still returns a valid result so that the negotiation can finish.
  asio::awaitable<Result<void>> post_candidates(std::string, std::string, std::vector<std::string>) override {
    ADD_FAILURE() << "candidates posted without trickle";
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::pair<std::vector<std::string>, size_t>>> get_candidates(std::string, std::string,
                                                                                      size_t f) override {
    ADD_FAILURE() << "candidates fetched without trickle";
    co_return std::pair{std::vector<std::string>{}, f};
  }
  bool supports_trickle() const override { return false; }

 private:
  Signaling& inner_;
};

class WebrtcE2E : public ::testing::TestWithParam<bool> {
 protected:
  // The options are not tied to any object, so they are set again before each case, whatever an
  // earlier test left behind. The second value is the relay-only switch.
  void SetUp() override { set_ice_options({{"127.0.0.1"}, false}); }
  fake_cloud::FakeCloud cloud;
  Runtime rt;
};

// In a Pair returned by connect_pair both members are filled; a failure of either end yields an
// error instead.
struct Pair {
  std::optional<WebrtcAgent> agent;
  std::optional<WebrtcViewer> viewer;
};

// Brings up both ends at once, because each waits for the other: the host needs the viewer's offer
// and the viewer needs the host's answer. The host therefore runs in the background on its own
// strand while the viewer runs through rt.run.
Result<Pair> connect_pair(Runtime& rt, Signaling& host_sig, Signaling& viewer_sig, IceConfig ice = {}) {
  auto host = asio::co_spawn(
      rt.strand(),
      [&]() -> asio::awaitable<std::optional<Result<WebrtcAgent>>> {
        co_return co_await WebrtcAgent::serve_one(host_sig, "room1", ice, 20s, 20s);
      },
      asio::use_future);
  auto v = rt.run([&]() -> asio::awaitable<std::optional<Result<WebrtcViewer>>> {
    co_return co_await WebrtcViewer::connect(viewer_sig, "room1", ice, 20s);
  }(), 60s);
  // The host coroutine borrows this function's parameters by reference, so returning while it
  // still runs would leave them dangling; aborting avoids that.
  if (host.wait_for(60s) != std::future_status::ready) std::abort();
  auto a = host.get();
  // One star opens the optional, which the coroutine fills with its Result; the second opens the
  // Result. The host's error is looked at first, so it hides the viewer's when both fail.
  if (!*a) return std::unexpected(a->error());
  if (!*v) return std::unexpected(v->error());
  Pair p;
  p.agent.emplace(std::move(**a));
  p.viewer.emplace(std::move(**v));
  return p;
}

TEST_P(WebrtcE2E, ExchangesMessagesFramesAndCloses) {
  bool trickle = GetParam();
  auto host_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "room1", false, "test-token"));
  auto viewer_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "room1", true, "test-token"));
  ASSERT_TRUE(host_ws && viewer_ws);
  NoTrickle host_plain(**host_ws), viewer_plain(**viewer_ws);
  // The cast gives both branches of the conditional a common type, as WsSignaling and NoTrickle do
  // not convert to each other. The wrappers are built in either case but used only without
  // trickle.
  Signaling& hs = trickle ? static_cast<Signaling&>(**host_ws) : host_plain;
  Signaling& vs = trickle ? static_cast<Signaling&>(**viewer_ws) : viewer_plain;

  auto pair = connect_pair(rt, hs, vs);
  ASSERT_TRUE(pair) << pair.error().to_string();
  auto& agent = *pair->agent;
  auto& viewer = *pair->viewer;

  // Control both ways; the ping is answered by the viewer end itself.
  viewer.send_client_msg(ClientMsg(ClientMsg::RequestKeyframe{}));
  auto got = rt.run(agent.recv_client_msg());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<ClientMsg::RequestKeyframe>());
  ASSERT_TRUE(rt.run(agent.send_agent_msg(AgentMsg(AgentMsg::Ping{77}))));
  ASSERT_TRUE(rt.run(agent.send_agent_msg(AgentMsg(AgentMsg::Clipboard{"hi"}))));
  // The Pong arrives before the test has called recv_agent_msg, so the viewer must answer pings
  // without its caller reading anything.
  auto pong = rt.run(agent.recv_client_msg());
  ASSERT_TRUE(pong && pong->is<ClientMsg::Pong>());
  EXPECT_EQ(pong->get_if<ClientMsg::Pong>()->nonce, 77u);
  // The Ping was sent before the Clipboard, yet the Clipboard is the first message handed out:
  // pings are not passed on to the caller.
  auto clip = rt.run(viewer.recv_agent_msg());
  ASSERT_TRUE(clip && clip->is<AgentMsg::Clipboard>());

  // A 40,000-byte video frame and a few audio frames.
  vurn_proto::VideoFrame vf{1234, true, std::vector<uint8_t>(40000), 2};
  // The pattern repeats only every 256 bytes (index 9 gives 279, stored as 23), so data lost or
  // shifted by another distance shows up in the comparison.
  for (size_t i = 0; i < vf.data.size(); ++i) vf.data[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(rt.run(agent.send_frame(vf)));
  auto rf = rt.run(viewer.recv_frame());
  ASSERT_TRUE(rf);
  EXPECT_EQ(*rf, vf);
  // Each frame carries its index both as pts and as payload, so a lost or reordered one is seen on
  // the receiving side.
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(rt.run(agent.send_audio_frame(vurn_proto::AudioFrame{i, std::vector<uint8_t>(300, uint8_t(i))})));
  }
  for (uint64_t i = 0; i < 3; ++i) {
    auto af = rt.run(viewer.recv_audio_frame());
    ASSERT_TRUE(af);
    EXPECT_EQ(af->pts, i);
    EXPECT_EQ(af->data, std::vector<uint8_t>(300, uint8_t(i)));
  }

  // The viewer closes; the host's close signal fires within the grace time.
  rt.run(viewer.close());
  EXPECT_TRUE(viewer.is_closed());
  rt.run([&]() -> asio::awaitable<void> {
    // The operator cancels the slower wait, and index 0 means that closed() finished first. The 15
    // s sleep is shorter than the 30 s limit of run, so a missed close is reported as a failure
    // instead of aborting the program.
    auto r = co_await (agent.closed() || webrtc_test::sleep_for(15s));
    EXPECT_EQ(r.index(), 0u) << "host did not notice the viewer leaving";
  }(), 30s);
  rt.run(agent.close());
}

// Bool() supplies false and true; the lambda gives the two runs readable names in place of
// numbers.
INSTANTIATE_TEST_SUITE_P(Trickle, WebrtcE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "trickle" : "no_trickle"; });

// A room that never has anything, counting the fetches.
class EmptyRoom final : public Signaling {
 public:
  // Atomic because the fetches run on the Runtime's threads while the test thread reads the count.
  std::atomic<int> offers{0};
  asio::awaitable<Result<void>> post_offer(std::string, std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::optional<std::string>>> get_offer(std::string) override {
    ++offers;
    co_return std::optional<std::string>{};
  }
  asio::awaitable<Result<void>> post_answer(std::string, std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::optional<std::string>>> get_answer(std::string) override {
    co_return std::optional<std::string>{};
  }
  asio::awaitable<Result<void>> post_candidates(std::string, std::string, std::vector<std::string>) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::pair<std::vector<std::string>, size_t>>> get_candidates(std::string, std::string,
                                                                                      size_t f) override {
    // Returning the start index unchanged keeps the caller's position where it was, as nothing was
    // added.
    co_return std::pair{std::vector<std::string>{}, f};
  }
  bool supports_trickle() const override { return true; }
};

// TEST_F on this parameterised fixture runs the case once; GetParam must not be called here, as
// there is no parameter.
TEST_F(WebrtcE2E, NoOfferTimesOut) {
  EmptyRoom room;
  auto r = rt.run(WebrtcAgent::serve_one(room, "room2", {}, 1000ms, 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timeout waiting for offer");
  EXPECT_GE(room.offers.load(), 3);  // at once, then every 400 ms
  // Fetches at 0, 400 and 800 ms make three within the 1000 ms limit. The ceiling of 5 allows for
  // timing but still catches a loop that does not pause.
  EXPECT_LE(room.offers.load(), 5);
}

TEST_F(WebrtcE2E, NoAnswerTimesOut) {
  auto viewer_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "room3", true, "test-token"));
  ASSERT_TRUE(viewer_ws);
  // No host ever joins room3, so the offer stays unanswered and the 1 s limit ends the call.
  auto r = rt.run(WebrtcViewer::connect(**viewer_ws, "room3", {}, 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timeout waiting for answer");
  // Local candidates were posted meanwhile; the room may read the last of them after
  // the call has returned.
  EXPECT_TRUE(webrtc_test::eventually([&] {
    // The search relies on the compact JSON form, without spaces around the colon.
    for (const auto& t : cloud.texts_from("room3", "ws", "viewer"))
      if (t.find("\"t\":\"candidate\"") != std::string::npos) return true;
    return false;
  }));
}

}  // namespace
}  // namespace vurn_webrtc
