/*
 * Tests the WebSocket signalling client, from its plain helpers up to whole rooms. The first three
 * cases need no connection and check URL building, message parsing and the polling helper. The
 * RoomTest cases connect WsSignaling ends to a FakeCloud, run each coroutine to completion on the
 * Runtime, and then check what the other end receives or what the cloud recorded. Messages reach
 * an end independently of the test thread, so state that no awaited call reports is polled with
 * eventually.
 */
#include <nlohmann/json.hpp>

#include "fake_cloud.hpp"
#include "test_util.hpp"
#include "vurn_webrtc/signaling.hpp"
#include "ws_client.hpp"

namespace vurn_webrtc::ws {
namespace {

using namespace std::chrono_literals;
using webrtc_test::eventually;
using webrtc_test::Runtime;
namespace asio = boost::asio;

TEST(WsUrl, Forms) {
  struct Case {
    const char* base;
    bool viewer;
    const char* url;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.example.com//", true, "wss://api.example.com/v1/vurn/rooms/R/ws?role=viewer"},
           {"https://api.example.com", true, "wss://api.example.com/v1/vurn/rooms/R/ws?role=viewer"},
           {"http://h:8080/", false, "ws://h:8080/v1/vurn/rooms/R/ws?role=agent"},
           {"HTTPS://h", false, "HTTPS://h/v1/vurn/rooms/R/ws?role=agent"},
           {"", false, "/v1/vurn/rooms/R/ws?role=agent"},
       })
    EXPECT_EQ(ws_url(c.base, "R", c.viewer), c.url) << c.base;
  // The room is one path segment, percent-encoded.
  EXPECT_EQ(ws_url("wss://h", "x/../y?role=agent", true), "wss://h/v1/vurn/rooms/x%2F%2E%2E%2Fy%3Frole%3Dagent/ws?role=viewer");
}

// Unknown keys are tolerated, but a known field of the wrong type rejects the whole message, null
// included. The repeated "t" needs its own check, because a plain nlohmann parse accepts duplicate
// keys.
TEST(Dispatch, ParseIn) {
  EXPECT_TRUE(dispatch::parse_in(R"({"t":"offer","sdp":"x","extra":1})"));
  EXPECT_EQ(dispatch::parse_in(R"({"t":"candidate","cand":"c"})")->cand, "c");
  for (const char* bad : {R"({"sdp":"x"})", R"({"t":1})", R"({"t":"offer","sdp":3})", R"({"t":"a","t":"b"})", "[1]",
                          "not json", R"({"t":"offer","cand":null})"})
    EXPECT_FALSE(dispatch::parse_in(bad)) << bad;
}

// The fetch comes before the deadline check, so even a zero limit gets one try. An empty optional
// means "nothing yet", which leads to the timeout error carrying the label "offer".
TEST(Poll, ZeroTimeoutCallsOnce) {
  Runtime rt;
  int calls = 0;
  auto r = rt.run(poll("offer", 0ms, [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    ++calls;
    co_return std::optional<std::string>{};
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WebrtcError(WebrtcError::Timeout{"offer"}));
  EXPECT_EQ(calls, 1);
}

class RoomTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the Runtime joins its threads before the cloud goes
  // away, and the ends a test opened, being locals, go before both.
  fake_cloud::FakeCloud cloud;
  Runtime rt;

  // ADD_FAILURE does not stop the test, so callers must assert that the returned pointer is not
  // null before using it.
  std::unique_ptr<WsSignaling> open(bool viewer, std::string room = "room1", std::string token = "test-token") {
    auto r = rt.run(WsSignaling::connect(cloud.base_url(), room, viewer, token));
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return nullptr;
    }
    return std::move(*r);
  }
};

TEST_F(RoomTest, OffersAnswersAndCandidatesCrossTheRoom) {
  auto agent = open(false);
  auto viewer = open(true);
  ASSERT_TRUE(agent && viewer);
  ASSERT_TRUE(rt.run(viewer->post_offer("room1", "o1")));
  ASSERT_TRUE(rt.run(viewer->post_offer("room1", "o2")));
  ASSERT_TRUE(rt.run(viewer->post_candidates("room1", "offer", {"c1", "c2"})));
  // Offers queue in order of arrival; the second does not replace the first.
  EXPECT_EQ(*rt.run(agent->get_offer("room1")), "o1");
  EXPECT_EQ(*rt.run(agent->get_offer("room1")), "o2");
  // Each candidate travels as its own message, so the count may pass through 1 before it reaches
  // 2. The room argument "r" has no effect here: the connection already belongs to room1.
  ASSERT_TRUE(eventually([&] { return rt.run(agent->get_candidates("r", "offer", 0))->second == 2; }));
  auto [list, next] = *rt.run(agent->get_candidates("r", "offer", 0));
  EXPECT_EQ(list, (std::vector<std::string>{"c1", "c2"}));
  // Reading does not consume candidates. The second value is the index to continue from: 0 gives
  // c1 and c2 with next 2, and 2 gives an empty list.
  EXPECT_TRUE(rt.run(agent->get_candidates("r", "offer", next))->first.empty());
  // A start beyond the end is pulled back to the real count, so asking from 10 returns 2 and later
  // candidates would not be skipped.
  auto beyond = *rt.run(agent->get_candidates("r", "offer", 10));
  EXPECT_TRUE(beyond.first.empty());
  EXPECT_EQ(beyond.second, 2u);
  ASSERT_TRUE(rt.run(agent->post_answer("room1", "a1")));
  // Unlike get_offer, get_answer returns at once when nothing has arrived, hence the poll around
  // it.
  auto ans = rt.run(poll("answer", 5s, [&] { return viewer->get_answer("room1"); }));
  EXPECT_EQ(*ans, "a1");
  // The wire form: compact JSON, keys in order.
  auto sent = cloud.texts_from("room1", "ws", "viewer");
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"sdp":"o1","t":"offer"})");
  // The two offers take indexes 0 and 1, so the first candidate is at 2.
  EXPECT_EQ(sent[2], R"({"cand":"c1","t":"candidate"})");
}

TEST_F(RoomTest, MalformedMessagesAreIgnored) {
  auto agent = open(false);
  ASSERT_TRUE(agent);
  cloud.send_text("room1", "ws", "agent", R"({"t":"offer"})");
  cloud.send_text("room1", "ws", "agent", "garbage");
  cloud.send_text("room1", "ws", "agent", R"({"t":"offer","sdp":"x","sdp":"y"})");
  // The valid offer goes last and acts as a marker: once it arrives, the bad messages before it
  // have been passed over. Had the duplicate-key message been taken with its last value, "y" would
  // come out instead.
  cloud.send_text("room1", "ws", "agent", R"({"t":"offer","sdp":"x"})");
  EXPECT_EQ(*rt.run(agent->get_offer("room1")), "x");
  EXPECT_FALSE(agent->is_closed());
}

TEST_F(RoomTest, EmptyAnswerQueueYieldsNothing) {
  auto viewer = open(true);
  ASSERT_TRUE(viewer);
  auto r = rt.run(viewer->get_answer("room1"));
  // The first check is on the Result, the second on the optional inside it: an empty queue is a
  // success that holds nothing.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(RoomTest, PresenceFollowsPeerLeftAndJoined) {
  auto agent = open(false);
  ASSERT_TRUE(agent);
  cloud.send_text("room1", "ws", "agent", R"({"t":"peer-left"})");
  ASSERT_TRUE(eventually([&] { return agent->is_disconnected(); }));
  // A departed peer marks the end as disconnected but leaves its own connection open, so a later
  // peer-joined can undo it.
  EXPECT_FALSE(agent->is_closed());
  cloud.send_text("room1", "ws", "agent", R"({"t":"peer-joined"})");
  ASSERT_TRUE(eventually([&] { return !agent->is_disconnected(); }));
  // A viewer that joins and leaves is reported by the room.
  {
    // Leaving this scope destroys the viewer, and that departure is what the agent must notice.
    auto viewer = open(true);
    ASSERT_TRUE(viewer);
  }
  ASSERT_TRUE(eventually([&] { return agent->is_disconnected(); }));
  rt.run(agent->wait_gone(), std::chrono::seconds(5));
}

TEST_F(RoomTest, PingIsAnsweredWithSamePayload) {
  auto agent = open(false);
  ASSERT_TRUE(agent);
  cloud.send_ping("room1", "ws", "agent", "p-123");
  ASSERT_TRUE(eventually([&] { return !cloud.pongs("room1", "ws", "agent").empty(); }));
  EXPECT_EQ(cloud.pongs("room1", "ws", "agent")[0], "p-123");
}

TEST_F(RoomTest, ServerClosingEndsTheRoom) {
  auto agent = open(false);
  ASSERT_TRUE(agent);
  cloud.drop("room1", "ws", "agent");
  // A closed connection also counts as disconnected, and both reading and posting then fail at
  // once with the same error.
  ASSERT_TRUE(eventually([&] { return agent->is_closed(); }));
  EXPECT_TRUE(agent->is_disconnected());
  auto r = rt.run(agent->get_offer("room1"));
  EXPECT_EQ(r.error().to_string(), "signaling: ws closed");
  EXPECT_EQ(rt.run(agent->post_offer("room1", "x")).error().to_string(), "signaling: ws closed");
}

TEST_F(RoomTest, SilenceClosesTheRoom) {
  auto before = detail::ws_idle_timeout();
  detail::set_ws_idle_timeout(600ms);
  auto agent = open(false);
  // The old limit is put back before the first ASSERT, since a failed one leaves the test and
  // would keep the short limit for later cases.
  detail::set_ws_idle_timeout(before);
  ASSERT_TRUE(agent);
  // A waiting get_offer fails once the silence ends the reader.
  auto r = rt.run(agent->get_offer("room1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "signaling: ws closed");
  EXPECT_TRUE(agent->is_closed());
}

// The prefix of the error tells which stage failed: the server's refusal, a token that cannot
// stand in a header, or an unsupported URL scheme.
TEST_F(RoomTest, ConnectErrors) {
  auto bad_token = rt.run(WsSignaling::connect(cloud.base_url(), "room1", true, "wrong"));
  ASSERT_FALSE(bad_token);
  EXPECT_TRUE(bad_token.error().get_if<WebrtcError::Signaling>()->text.starts_with("ws connect: "));
  EXPECT_EQ(cloud.unauthorized(), 1);
  auto bad_header = rt.run(WsSignaling::connect(cloud.base_url(), "room1", true, "a\nb"));
  EXPECT_TRUE(bad_header.error().get_if<WebrtcError::Signaling>()->text.starts_with("ws auth header: "));
  auto bad_url = rt.run(WsSignaling::connect("ftp://x", "room1", true, "t"));
  EXPECT_TRUE(bad_url.error().get_if<WebrtcError::Signaling>()->text.starts_with("ws request: "));
}

// A room the cloud hands out may hold any characters: both ends reach that very room.
TEST_F(RoomTest, RoomsWithAnyCharactersMeet) {
  const std::string room = "x/../y?role=agent #%\xc3\xa9";
  auto agent = open(false, room);
  auto viewer = open(true, room);
  ASSERT_TRUE(agent && viewer);
  ASSERT_TRUE(rt.run(viewer->post_offer(room, "o1")));
  EXPECT_EQ(*rt.run(agent->get_offer(room)), "o1");
  EXPECT_TRUE(eventually([&] { return cloud.connections(room, "ws", "agent") == 1; }));
  EXPECT_TRUE(eventually([&] { return cloud.connections(room, "ws", "viewer") == 1; }));
  // Were the slashes sent raw, the ends could land in a room named after a fragment of the path; a
  // sum of zero rules out both.
  EXPECT_EQ(cloud.connections("x", "ws", "viewer") + cloud.connections("y", "ws", "agent"), 0);
}

}  // namespace
}  // namespace vurn_webrtc::ws
