// A host driven through its C interface (host_driver.c) and test viewers on the QUIC
// client: opening messages, frames from the first key frame, event texts, approval,
// kicks, revocations, refused duplicate keys, slow viewers, shutdown and stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brolvane/common/encoding.hpp"
#include "host_driver.h"
#include "frame_feed.hpp"
#include "viewer_io.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_net/client.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_proto/pairing.hpp"
#include "vurn_proto/tickets.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

using agent_test::sleep_for;
using agent_test::ViewerIo;
using agent_test::within;

struct Viewer {
  vurn_net::ClientConn c;
  agent_test::FrameFeed<vurn_proto::VideoFrame> video;
};

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vurn-agent-e2e-" + std::to_string(rd()) + std::to_string(rd()));
  }
  void TearDown() override {
    if (host_.agent) chost_finish(&host_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void start(bool require_approval = false) {
    ASSERT_EQ(chost_start(&host_, dir_.c_str(), require_approval), 0);
    auto p = vurn_proto::Pairing::parse(host_.pairing);
    ASSERT_TRUE(p);
    pairing_ = *p;
  }
  VurnAgent* agent() { return host_.agent; }

  // g++ 12 mishandles a prvalue argument of a by-value coroutine parameter (the copy in
  // the frame keeps pointing into the temporary): the coroutine gets named values only.
  static asio::awaitable<vurn_net::Result<vurn_net::ClientConn>> do_connect(const vurn_proto::Pairing& p,
                                                                          const vurn_net::HelloValues& hv) {
    vurn_proto::Pairing pairing = p;
    vurn_net::HelloValues hello = hv;
    co_return co_await vurn_net::VurnClient::connect(std::move(pairing), std::move(hello));
  }

  // The host refuses the viewer in place of its HelloAck: it never sees itself accepted.
  // No session starts.
  void expect_refused_before_hello_ack(std::uint64_t key) {
    auto b = try_connect(key, pairing_.token);
    ASSERT_FALSE(b) << "the viewer was accepted";
    EXPECT_EQ(b.error().to_string(), "rejected (1): handshake failed");
    std::string skipped;
    EXPECT_EQ(event("connected", 500, &skipped), "");
  }

  vurn_net::Result<vurn_net::ClientConn> try_connect(std::uint64_t key, std::string token) {
    vurn_net::HelloValues hv;
    hv.token = std::move(token);
    hv.name = "viewer";
    hv.width = 1280;
    hv.height = 720;
    hv.scale = 2.0f;
    hv.session_key = key;
    return io_.run(do_connect(pairing_, hv));
  }
  Viewer connect(std::uint64_t key) {
    auto c = try_connect(key, pairing_.token);
    EXPECT_TRUE(c) << c.error().to_string();
    if (!c) std::_Exit(1);
    return Viewer{std::move(*c), {}};
  }
  std::optional<AgentMsg> next_msg(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    auto r = io_.run(within(vurn_net::read_frame<AgentMsg>(v.c.ctrl_rx), limit));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::optional<vurn_proto::VideoFrame> next_frame(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    if (!v.video.valid()) v.video = agent_test::FrameFeed<vurn_proto::VideoFrame>::ofNextStream(io_, v.c.conn);
    return v.video.next(limit);
  }
  void send(Viewer& v, ClientMsg msg) {
    auto r = io_.run(vurn_net::write_frame(v.c.ctrl_tx, msg));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::optional<vurn_net::CloseInfo> closed(Viewer& v, std::chrono::milliseconds limit = 10000ms) {
    return io_.run(within(v.c.conn.closed(), limit), std::chrono::duration_cast<std::chrono::seconds>(limit) + 10s);
  }
  // The next event of that type (others skipped), or "" when none came.
  std::string event(const char* type, std::uint32_t limit_ms = 5000, std::string* skipped = nullptr) {
    char buf[8192] = {0};
    char* ev = chost_wait_event(&host_, type, limit_ms, buf, sizeof buf);
    if (skipped) *skipped = buf;
    if (!ev) return "";
    std::string out(ev);
    vurn_agent_free_string(ev);
    return out;
  }
  // Pushes the display list and the video configuration of display 0.
  void push_configs() {
    vurn_agent_push_displays(agent(), R"({"displays":[{"id":0,"name":"Main","width":1920,"height":1080}],"active":0})");
    ASSERT_EQ(vurn_agent_push_video_config(agent(), 0, 1920, 1080), 0);
  }
  std::string guest_ticket(const std::string& secret, std::uint64_t link) {
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    std::string json = R"({"typ":"guest","room":")" + pairing_.fingerprint + R"(","exp":)" + std::to_string(exp) +
                       R"(,"jti":"j","link_id":)" + std::to_string(link) +
                       R"(,"guest_account_id":"acc","view_only":false,"max_concurrent":50,"max_seconds":0})";
    auto claims = brolvane::common::base64url_encode(brolvane::common::as_bytes(json));
    auto mac = vurn_proto::guest_ticket_mac(secret, claims);
    return "gt1." + claims + "." + brolvane::common::base64url_encode(*mac);
  }
  static void expect_payload(const vurn_proto::VideoFrame& f, std::size_t size) {
    ASSERT_EQ(f.data.size(), size);
    for (std::size_t j = 0; j < size; ++j) ASSERT_EQ(f.data[j], chost_payload_byte(f.pts, j)) << "byte " << j;
  }

  ViewerIo io_;
  std::filesystem::path dir_;
  CHost host_{};
  vurn_proto::Pairing pairing_;
};

TEST_F(AgentE2E, OpeningMessagesThenFramesFromTheFirstKeyFrameAndEventTexts) {
  start();
  push_configs();
  Viewer v = connect(42);
  EXPECT_EQ(event("connected"),
            R"({"type":"connected","name":"viewer","width":1280,"height":720,"scale":2,"session_key":42,"link_id":null})");
  EXPECT_EQ(event("startDisplay"), R"({"type":"startDisplay","id":0})");
  EXPECT_TRUE(vurn_agent_client_connected(agent()));

  auto first = next_msg(v);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, AgentMsg(AgentMsg::QualityOptions{{{3, "xHD"}, {0, "HD"}, {1, "SD"}}}));
  bool displays = false, stream_config = false;
  for (int i = 0; i < 2; ++i) {
    auto m = next_msg(v);
    ASSERT_TRUE(m);
    if (*m == AgentMsg(AgentMsg::Displays{{{0, "Main", 1920, 1080}}, 0})) displays = true;
    if (*m == AgentMsg(AgentMsg::StreamConfig{0, vurn_proto::Codec::H264, 1920, 1080})) stream_config = true;
  }
  EXPECT_TRUE(displays);
  EXPECT_TRUE(stream_config);

  constexpr std::size_t kSize = 10 * 1024;
  ASSERT_EQ(chost_push_frame(&host_, 0, 1, false, kSize), 0);
  ASSERT_EQ(chost_push_frame(&host_, 0, 2, false, kSize), 0);
  ASSERT_EQ(chost_push_frame(&host_, 0, 3, true, kSize), 0);
  ASSERT_EQ(chost_push_frame(&host_, 0, 4, false, kSize), 0);
  ASSERT_EQ(chost_push_frame(&host_, 7, 5, true, kSize), 0);  // nobody watches display 7
  ASSERT_EQ(chost_push_frame(&host_, 0, 6, false, kSize), 0);
  for (std::uint64_t pts : {3, 4, 6}) {
    auto f = next_frame(v);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, pts);
    EXPECT_EQ(f->keyframe, pts == 3);
    EXPECT_EQ(f->display, 0u);
    expect_payload(*f, kSize);
  }

  send(v, ClientMsg::Resize{800, 600, 1.5f});
  send(v, ClientMsg::Input{vurn_proto::InputEvent{vurn_proto::InputEvent::MouseMove{0.25, 1.0}}});
  send(v, ClientMsg::Clipboard{"a\"b\\c\td\n"});
  send(v, ClientMsg::RequestKeyframe{});
  send(v, ClientMsg::RequestKeyframe{});  // within 500 ms of the first: no event
  send(v, ClientMsg::SetQuality{1, true});
  EXPECT_EQ(event("resize"), R"({"type":"resize","width":800,"height":600,"scale":1.5})");
  EXPECT_EQ(event("input"), R"({"type":"input","event":{"kind":"mouseMove","x":0.25,"y":1}})");
  EXPECT_EQ(event("clipboard"), R"({"type":"clipboard","text":"a\"b\\c\td\n"})");
  EXPECT_EQ(event("requestKeyframe"), R"({"type":"requestKeyframe"})");
  std::string skipped;
  EXPECT_EQ(event("setQuality", 5000, &skipped), R"({"type":"setQuality","level":1,"auto":true})");
  EXPECT_EQ(skipped, "");  // the second key-frame request was rate-limited

  v.c.conn.close(0, "bye");
  EXPECT_EQ(event("disconnected"), R"({"type":"disconnected","session_key":42,"link_id":null})");
  EXPECT_EQ(event("stopDisplay"), R"({"type":"stopDisplay","id":0,"now":true})");
  EXPECT_FALSE(vurn_agent_client_connected(agent()));
}

TEST_F(AgentE2E, ApprovalHoldsMediaAndTheViewersInputBack) {
  start(/*require_approval=*/true);
  Viewer v = connect(7);
  ASSERT_EQ(next_msg(v), AgentMsg(AgentMsg::QualityOptions{{{3, "xHD"}, {0, "HD"}, {1, "SD"}}}));
  ASSERT_EQ(next_msg(v), AgentMsg(AgentMsg::PendingApproval{}));
  ASSERT_FALSE(event("startDisplay").empty());

  // A pending viewer's input, clipboard and microphone do not reach the application.
  send(v, ClientMsg::Input{vurn_proto::InputEvent{vurn_proto::InputEvent::KeyDown{12, 0}}});
  send(v, ClientMsg::Clipboard{"pending"});
  send(v, ClientMsg::SetMic{true});
  send(v, ClientMsg::MicConfig{vurn_proto::AudioCodec::Opus, 48000, 2, {}});
  send(v, ClientMsg::MicFrame{vurn_proto::AudioFrame{1, {0, 0xab}}});
  send(v, ClientMsg::Resize{640, 480, 1.0f});
  std::string skipped;
  EXPECT_EQ(event("resize", 5000, &skipped), R"({"type":"resize","width":640,"height":480,"scale":1})");
  EXPECT_EQ(skipped, "");

  // Media and clipboard pushed while pending are dropped, not kept.
  for (std::uint64_t pts = 1; pts <= 3; ++pts) ASSERT_EQ(chost_push_frame(&host_, 0, pts, true, 1000), 0);
  vurn_agent_push_clipboard(agent(), "while pending");
  io_.run(sleep_for(300ms));
  vurn_agent_approve_session(agent(), 7);
  vurn_agent_push_clipboard(agent(), "after approval");
  ASSERT_EQ(chost_push_frame(&host_, 0, 100, true, 1000), 0);
  auto f = next_frame(v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pts, 100u);
  EXPECT_EQ(next_msg(v), AgentMsg(AgentMsg::Clipboard{"after approval"}));

  // Once approved, the viewer's input flows.
  send(v, ClientMsg::Clipboard{"approved"});
  EXPECT_EQ(event("clipboard"), R"({"type":"clipboard","text":"approved"})");
}

TEST_F(AgentE2E, KickEndsOnlyThatSessionAndItsKeyIsRefusedOnReturn) {
  start();
  Viewer a = connect(1);
  Viewer b = connect(2);
  ASSERT_FALSE(event("connected").empty());
  ASSERT_FALSE(event("connected").empty());

  vurn_agent_kick_session(agent(), 1);
  int kicked = 0;
  while (auto m = next_msg(a, 5000ms)) {
    if (*m == AgentMsg(AgentMsg::Kicked{"disconnected by host"})) ++kicked;
  }
  EXPECT_EQ(kicked, 4);  // the first and three resends
  auto info = closed(a);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, vurn_net::CloseInfo::Kind::PeerApplication);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "kicked");
  EXPECT_EQ(event("disconnected"), R"({"type":"disconnected","session_key":1,"link_id":null})");

  // The other viewer is served on.
  ASSERT_EQ(chost_push_frame(&host_, 0, 9, true, 500), 0);
  auto f = next_frame(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pts, 9u);

  // The kicked key coming back gets one Kicked and no session.
  Viewer again = connect(1);
  EXPECT_EQ(next_msg(again), AgentMsg(AgentMsg::Kicked{"disconnected by host"}));
  EXPECT_FALSE(next_msg(again, 1000ms));
  std::string skipped;
  EXPECT_EQ(event("connected", 500, &skipped), "");
}

// The sharing stopped on the host's desktop: every viewer is told so first, then the
// kick goes on as any other (resends, and the cut-off of a viewer that stays).
TEST_F(AgentE2E, AStoppedSharingEndsEverySessionSayingWhy) {
  start();
  Viewer a = connect(1);
  Viewer b = connect(2);
  ASSERT_FALSE(event("connected").empty());
  ASSERT_FALSE(event("connected").empty());

  vurn_agent_kick_sharing_stopped(agent());
  for (Viewer* v : {&a, &b}) {
    std::vector<AgentMsg> kicks;
    while (auto m = next_msg(*v, 5000ms))
      if (m->is<AgentMsg::Kicked>()) kicks.push_back(*m);
    ASSERT_EQ(kicks.size(), 4u);  // the first and three resends
    EXPECT_EQ(kicks.front(), AgentMsg(AgentMsg::Kicked{"sharing was stopped on this computer"}));
    EXPECT_EQ(kicks.back(), AgentMsg(AgentMsg::Kicked{"disconnected by host"}));
    auto info = closed(*v);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->reason, "kicked");
  }
}

// Why the picture does not come reaches every viewer as an error, a viewer that comes
// later too; once the picture comes again, each viewer that was told hears so (an empty
// error) and a later one hears nothing of it.
TEST_F(AgentE2E, WhyThePictureDoesNotComeIsToldToEveryViewer) {
  start();
  Viewer a = connect(1);
  ASSERT_FALSE(event("connected").empty());
  auto errors = [&](Viewer& v, size_t want) {
    std::vector<AgentMsg> seen;
    for (auto m = next_msg(v, 5000ms); m; m = seen.size() < want ? next_msg(v, 5000ms) : next_msg(v, 300ms))
      if (m->is<AgentMsg::Error>()) seen.push_back(*m);
    return seen;
  };
  const char* why = "no picture came from the compositor";
  vurn_agent_push_picture_trouble(agent(), why);
  EXPECT_EQ(errors(a, 1), std::vector<AgentMsg>{AgentMsg(AgentMsg::Error{why})});
  Viewer b = connect(2);
  ASSERT_FALSE(event("connected").empty());
  EXPECT_EQ(errors(b, 1), std::vector<AgentMsg>{AgentMsg(AgentMsg::Error{why})});

  vurn_agent_push_picture_trouble(agent(), nullptr);
  for (Viewer* v : {&a, &b}) EXPECT_EQ(errors(*v, 1), std::vector<AgentMsg>{AgentMsg(AgentMsg::Error{""})});
  Viewer c = connect(3);
  ASSERT_FALSE(event("connected").empty());
  EXPECT_TRUE(errors(c, 0).empty());
}

// Text the desktop could not type is told to the viewer that sent text (a Rejected with
// its code and the characters, after the Hello), and to no other viewer.
TEST_F(AgentE2E, TextTheDesktopCouldNotTypeIsToldToTheViewerThatTypedIt) {
  start();
  Viewer a = connect(1);
  Viewer b = connect(2);
  ASSERT_FALSE(event("connected").empty());
  ASSERT_FALSE(event("connected").empty());
  send(a, ClientMsg::Input{vurn_proto::InputEvent{vurn_proto::InputEvent::Text{"aé"}}});
  ASSERT_EQ(event("input"), R"({"type":"input","event":{"kind":"text","text":"aé"}})");
  vurn_agent_push_text_not_typed(agent(), "é");
  auto rejections = [&](Viewer& v) {
    std::vector<AgentMsg> seen;
    for (auto m = next_msg(v, 3000ms); m; m = next_msg(v, 500ms))
      if (m->is<AgentMsg::Rejected>()) seen.push_back(*m);
    return seen;
  };
  EXPECT_EQ(rejections(a), std::vector<AgentMsg>{AgentMsg(AgentMsg::Rejected{vurn_net::kRejectTextNotTyped, "é"})});
  EXPECT_TRUE(rejections(b).empty());
}

// Session key 0 means "every session" to a kick: no viewer may take it.
TEST_F(AgentE2E, SessionKeyZeroIsRefused) {
  start();
  expect_refused_before_hello_ack(0);
}

TEST_F(AgentE2E, ASecondConnectionWithALiveSessionKeyIsRefused) {
  start();
  Viewer a = connect(9);
  ASSERT_FALSE(event("connected").empty());
  expect_refused_before_hello_ack(9);

  ASSERT_EQ(chost_push_frame(&host_, 0, 5, true, 500), 0);
  auto f = next_frame(a);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pts, 5u);
}

TEST_F(AgentE2E, KickEndsASessionStuckWritingToAViewerThatStoppedReading) {
  start();
  Viewer v = connect(3);
  ASSERT_FALSE(event("startDisplay").empty());
  // 100 KiB frames far beyond what the viewer's flow-control window takes unread.
  for (std::uint64_t pts = 1; pts <= 120; ++pts) ASSERT_EQ(chost_push_frame(&host_, 0, pts, true, 100 * 1024), 0);
  io_.run(sleep_for(500ms));
  vurn_agent_kick_session(agent(), 3);
  auto info = closed(v);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "kicked");
  EXPECT_EQ(event("disconnected"), R"({"type":"disconnected","session_key":3,"link_id":null})");
}

TEST_F(AgentE2E, RevocationEndsEveryGuestSessionOfTheLink) {
  start();
  vurn_agent_set_share_secret(agent(), "s3cret");
  constexpr int kGuests = 10;  // more than the kick channel holds
  std::vector<Viewer> guests;
  for (int i = 0; i < kGuests; ++i) {
    auto c = try_connect(100 + i, guest_ticket("s3cret", 7));
    ASSERT_TRUE(c) << c.error().to_string();
    guests.push_back(Viewer{std::move(*c), {}});
  }
  auto other = try_connect(200, guest_ticket("s3cret", 8));
  ASSERT_TRUE(other) << other.error().to_string();
  Viewer other_guest{std::move(*other), {}};
  Viewer owner = connect(300);
  for (int i = 0; i < kGuests + 2; ++i) ASSERT_FALSE(event("connected").empty());

  vurn_agent_revoke_link(agent(), 7);
  for (auto& g : guests) {
    bool kicked = false;
    while (auto m = next_msg(g)) {
      if (*m == AgentMsg(AgentMsg::Kicked{"disconnected by host"})) {
        kicked = true;
        break;
      }
    }
    EXPECT_TRUE(kicked);
    g.c.conn.close(0, "");
  }
  std::set<std::string> gone;
  for (int i = 0; i < kGuests; ++i) gone.insert(event("disconnected"));
  std::set<std::string> want;
  for (int i = 0; i < kGuests; ++i)
    want.insert(R"({"type":"disconnected","session_key":)" + std::to_string(100 + i) + R"(,"link_id":7})");
  EXPECT_EQ(gone, want);

  // The link's tickets are refused from now on; other viewers are served on.
  auto refused = try_connect(150, guest_ticket("s3cret", 7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vurn_net::NetError(vurn_net::NetError::Rejected{9, "share link revoked"}));
  ASSERT_EQ(chost_push_frame(&host_, 0, 11, true, 500), 0);
  for (Viewer* v : {&other_guest, &owner}) {
    auto f = next_frame(*v);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, 11u);
  }
}

namespace held {
using E = vurn_proto::InputEvent;
std::string key_up(int code) {
  return R"({"type":"input","event":{"kind":"keyUp","keycode":)" + std::to_string(code) + R"(,"modifiers":0}})";
}
std::string key_down(int code, int flags = 0) {
  return R"({"type":"input","event":{"kind":"keyDown","keycode":)" + std::to_string(code) + R"(,"modifiers":)" +
         std::to_string(flags) + "}}";
}
const std::string kLeftUp = R"({"type":"input","event":{"kind":"mouseUp","button":0}})";
const std::string kLeftDown = R"({"type":"input","event":{"kind":"mouseDown","button":0}})";
}  // namespace held

// Every event of the host until one starts with `until` (included) or `limit` passed.
std::vector<std::string> events_until(VurnAgent* agent, const std::string& until, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char* e = vurn_agent_poll_event(agent, 20);
    if (!e) continue;
    out.emplace_back(e);
    vurn_agent_free_string(e);
    if (!until.empty() && out.back().starts_with(until)) break;
  }
  return out;
}
std::string listed(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "\n  " + e;
  return out;
}
// The viewer with session key `key` leaves: the host's events up to its "disconnected".
std::vector<std::string> leave(VurnAgent* agent, vurn_net::Connection& conn, std::uint64_t key) {
  conn.close(0, "bye");
  const std::string end = R"({"type":"disconnected","session_key":)" + std::to_string(key) + ",";
  auto seen = events_until(agent, end, 10s);
  EXPECT_TRUE(!seen.empty() && seen.back().starts_with(end)) << "the session did not end" << listed(seen);
  return seen;
}

// Two viewers hold Shift (a key of its own) and the left button: the desktop has one of
// each, so one viewer's releases, and its end, let go of nothing the other holds; what
// only the leaving viewer held goes before its "disconnected".
TEST_F(AgentE2E, WhatTwoViewersHoldIsLetGoOnlyOnceNeitherHoldsIt) {
  using namespace held;
  start();
  Viewer a = connect(1);
  Viewer b = connect(2);
  auto input = [&](Viewer& v, E e) { send(v, ClientMsg::Input{E{std::move(e)}}); };
  input(a, E::KeyDown{0x38, 1});
  input(a, E::MouseDown{vurn_proto::MouseButton::Left});
  input(b, E::KeyDown{0x38, 1});
  input(b, E::MouseDown{vurn_proto::MouseButton::Left});
  input(b, E::KeyDown{0x0B, 1});
  auto seen = events_until(agent(), key_down(0x0B, 1), 10s);
  ASSERT_EQ(seen.back(), key_down(0x0B, 1)) << listed(seen);
  input(b, E::KeyUp{0x38, 0});
  input(b, E::MouseUp{vurn_proto::MouseButton::Left});
  input(b, E::MouseDown{vurn_proto::MouseButton::Left});
  seen = leave(agent(), b.c.conn, 2);
  EXPECT_EQ(std::ranges::count(seen, key_up(0x0B)), 1) << "B's own key is let go" << listed(seen);
  EXPECT_EQ(std::ranges::count(seen, key_up(0x38)), 0) << "A holds Shift" << listed(seen);
  EXPECT_EQ(std::ranges::count(seen, kLeftUp), 0) << "A holds the button" << listed(seen);
  seen = leave(agent(), a.c.conn, 1);
  EXPECT_EQ(std::ranges::count(seen, key_up(0x38)), 1) << listed(seen);
  EXPECT_EQ(std::ranges::count(seen, kLeftUp), 1) << listed(seen);
}

// A viewer whose events the application does not take fills the event queue with its
// moves: the moves past its room are lost, its arrival, the release of what it holds and
// its end are not.
TEST_F(AgentE2E, ArrivalReleasesAndEndComeThroughAFullEventQueue) {
  using namespace held;
  start();
  Viewer v = connect(9);
  send(v, ClientMsg::Input{E{E::KeyDown{0x00, 0}}});
  for (int i = 0; i < 2000; ++i) send(v, ClientMsg::Input{E{E::MouseMove{(i % 100) / 100.0, 0.5}}});
  io_.run(sleep_for(500ms));
  v.c.conn.close(0, "bye");
  io_.run(sleep_for(1000ms));
  const auto seen = events_until(agent(), R"({"type":"disconnected")", 10s);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().starts_with(R"({"type":"connected")")) << seen.front();
  EXPECT_TRUE(seen.back().starts_with(R"({"type":"disconnected","session_key":9)")) << seen.back();
  EXPECT_EQ(std::ranges::count(seen, key_up(0x00)), 1) << "the key is let go";
  EXPECT_LT(seen.size(), 1100u) << "the moves were not bounded";
}

// A key the viewer repeats is let go once its repeats stop (before the desktop would
// start repeating it by itself), while the viewer is there and holds a button on; a key
// that never repeated stays held.
TEST_F(AgentE2E, AKeyWhoseRepeatsStopIsLetGoWhileTheViewerStays) {
  using namespace held;
  start();
  Viewer v = connect(3);
  send(v, ClientMsg::Input{E{E::MouseDown{vurn_proto::MouseButton::Left}}});
  send(v, ClientMsg::Input{E{E::KeyDown{0x38, 1}}});  // Shift held of its own, never repeated
  for (int i = 0; i < 20; ++i) {
    send(v, ClientMsg::Input{E{E::KeyDown{0x33, 0}}});  // Backspace and its repeats
    io_.run(sleep_for(30ms));
  }
  const auto seen = events_until(agent(), key_up(0x33), 10s);
  ASSERT_EQ(seen.back(), key_up(0x33)) << listed(seen);
  EXPECT_EQ(std::ranges::count(seen, key_down(0x33)), 20) << "every repeat came before the release" << listed(seen);
  // Shift and the button stay held for a viewer that is there and quiet.
  const auto later = events_until(agent(), "", 2500ms);
  EXPECT_TRUE(later.empty()) << listed(later);
  const auto end = leave(agent(), v.c.conn, 3);
  EXPECT_EQ(std::ranges::count(end, key_up(0x38)), 1) << listed(end);
  EXPECT_EQ(std::ranges::count(end, kLeftUp), 1) << listed(end);
}

// A direct QUIC viewer that holds a key is not pinged (pings belong to the relayed
// transports); the connection's own keep-alive keeps a quiet viewer's key held.
TEST_F(AgentE2E, AQuicViewerThatHoldsAKeyIsNotPingedAndKeepsIt) {
  using namespace held;
  start();
  Viewer v = connect(4);
  send(v, ClientMsg::Input{E{E::KeyDown{0x00, 0}}});
  const auto pressed = events_until(agent(), key_down(0x00), 10s);
  ASSERT_EQ(pressed.back(), key_down(0x00)) << listed(pressed);
  std::vector<AgentMsg> got;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until)
    if (auto m = next_msg(v, 500ms)) got.push_back(*m);
  for (const auto& m : got) EXPECT_FALSE(m.is<AgentMsg::Ping>()) << "a Ping over QUIC";
  const auto meanwhile = events_until(agent(), "", 100ms);
  EXPECT_EQ(std::ranges::count(meanwhile, key_up(0x00)), 0) << "a live viewer's key was let go" << listed(meanwhile);
}

TEST_F(AgentE2E, ShutdownEndsTheSessionsAndStopLeavesNoThread) {
  // A first round, so that the viewers' own helper threads (name resolution) exist.
  start();
  {
    Viewer warm = connect(4);
    ASSERT_FALSE(event("connected").empty());
  }
  chost_finish(&host_);
  const std::size_t before = thread_count();
  start();
  Viewer v = connect(5);
  ASSERT_FALSE(event("connected").empty());
  long ms = chost_finish(&host_);
  RecordProperty("shutdown_ms", static_cast<int>(ms));
  // Closed by the server, or (when the loop had not finished within the shutdown wait on
  // a loaded machine) ended by the idle time-out of 10 s once the runtime is gone.
  auto info = closed(v, 20000ms);
  ASSERT_TRUE(info);
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
