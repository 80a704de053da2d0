// Host audio end to end: a host driven through its C interface and test viewers on the
// QUIC client that switch audio on and off. Checked: the "startAudio"/"stopAudio"
// event texts and the codec choice (BROLVANE_VURN_OPUS and the viewer's Opus bit), the
// audio configuration on the control stream, and the audio frames on the audio stream.
//
// A viewer takes the host's first unidirectional stream as the video stream and the next
// one as the audio stream, as the real viewer does; only MediaStreamOrder pushes video.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_driver.h"
#include "viewer_io.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_net/client.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_proto/pairing.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vurn_proto::AgentMsg;
using vurn_proto::AudioCodec;
using vurn_proto::AudioFrame;
using vurn_proto::ClientMsg;

constexpr std::uint64_t kAllCaps = vurn_net::kViewerCaps;  // 1983
constexpr std::uint64_t kNoOpus = kAllCaps & ~vurn_net::kCapOpus;
constexpr std::uint64_t kNoAudio = kAllCaps & ~vurn_net::kCapAudioOnRequest;

using agent_test::sleep_for;
using agent_test::ViewerIo;
using agent_test::within;

// The viewer's side of the Hello with chosen capability bits (the library's client
// always announces 1983).
asio::awaitable<vurn_net::Result<vurn_net::ClientConn>> connect_with_caps(const vurn_proto::Pairing& p,
                                                                          const std::uint64_t& key,
                                                                          const std::uint64_t& caps) {
  vurn_proto::Pairing pairing = p;
  auto pinned = co_await vurn_net::connect_pinned(pairing.host, pairing.port, pairing.fingerprint);
  if (!pinned) co_return std::unexpected(pinned.error());
  auto bi = co_await pinned->conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  ClientMsg hello{ClientMsg::Hello{vurn_net::kProtocolVersion, pairing.token, "viewer", 1280, 720, 1.0f, key, caps}};
  if (auto w = co_await vurn_net::write_frame(bi->send, hello); !w) co_return std::unexpected(w.error());
  auto reply = co_await vurn_net::read_frame<AgentMsg>(bi->recv);
  if (!reply) co_return std::unexpected(reply.error());
  auto* ack = reply->get_if<AgentMsg::HelloAck>();
  if (!ack) co_return std::unexpected(vurn_net::NetError::handshake("no HelloAck"));
  vurn_net::ClientConn out;
  out.endpoint = std::move(pinned->endpoint);
  out.conn = std::move(pinned->conn);
  out.ctrl_tx = std::move(bi->send);
  out.ctrl_rx = std::move(bi->recv);
  out.version = ack->version;
  out.agent = ack->agent;
  out.caps = ack->caps;
  co_return out;
}

struct Viewer {
  vurn_net::ClientConn c;
  vurn_net::RecvStream video, audio;
};

std::vector<std::uint8_t> payload(std::uint64_t pts) {
  std::vector<std::uint8_t> out(100 + pts % 50);
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>(pts * 13 + j * 5);
  return out;
}

// Sets or removes BROLVANE_VURN_OPUS for one test and puts the old state back.
class OpusEnv {
 public:
  explicit OpusEnv(std::optional<std::string> value) {
    if (const char* v = std::getenv(kName)) old_ = v;
    if (value)
      ::setenv(kName, value->c_str(), 1);
    else
      ::unsetenv(kName);
  }
  ~OpusEnv() {
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "BROLVANE_VURN_OPUS";
  std::optional<std::string> old_;
};

class AgentAudioE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vurn-agent-audio-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_EQ(chost_start(&host_, dir_.c_str(), false), 0);
    auto p = vurn_proto::Pairing::parse(host_.pairing);
    ASSERT_TRUE(p);
    pairing_ = *p;
  }
  void TearDown() override {
    if (host_.agent) chost_finish(&host_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  VurnAgent* agent() { return host_.agent; }

  // Connected and reported ("connected" and, for the first viewer, "startDisplay" are
  // taken off the event queue).
  Viewer connect(std::uint64_t key, std::uint64_t caps = kAllCaps) {
    auto c = io_.run(connect_with_caps(pairing_, key, caps));
    EXPECT_TRUE(c) << c.error().to_string();
    if (!c) std::_Exit(1);
    EXPECT_FALSE(event("connected").empty());
    return Viewer{std::move(*c), {}, {}};
  }
  void send(Viewer& v, ClientMsg msg) {
    auto r = io_.run(vurn_net::write_frame(v.c.ctrl_tx, msg));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::optional<AgentMsg> next_msg(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    auto r = io_.run(within(vurn_net::read_frame<AgentMsg>(v.c.ctrl_rx), limit));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // The next AudioConfig on the control stream, skipping the opening messages.
  std::optional<AgentMsg::AudioConfig> next_audio_config(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    while (auto m = next_msg(v, limit)) {
      if (auto* a = m->get_if<AgentMsg::AudioConfig>()) return *a;
      if (m->is<AgentMsg::QualityOptions>()) continue;
      ADD_FAILURE() << "unexpected control message before the audio configuration";
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Accepts the next unidirectional stream into `into` unless it holds one already.
  bool accept_stream(Viewer& v, vurn_net::RecvStream& into, std::chrono::milliseconds limit) {
    if (into.valid()) return true;
    auto s = io_.run(within(v.c.conn.accept_uni(), limit));
    if (!s || !*s) return false;
    into = std::move(**s);
    return true;
  }
  // The next audio frame; the first call accepts the video stream and then the audio
  // stream, a call after `v.audio` was reset accepts the next stream as the new audio one.
  std::optional<AudioFrame> next_frame(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    if (!accept_stream(v, v.video, limit) || !accept_stream(v, v.audio, limit)) return std::nullopt;
    auto r = io_.run(within(vurn_net::read_frame<AudioFrame>(v.audio), limit));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::optional<vurn_proto::VideoFrame> next_video(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    if (!accept_stream(v, v.video, limit)) return std::nullopt;
    auto r = io_.run(within(vurn_net::read_frame<vurn_proto::VideoFrame>(v.video), limit));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // True when the current audio stream ends (finished by the host) within the limit.
  bool audio_stream_ends(Viewer& v, std::chrono::milliseconds limit = 5000ms) {
    auto r = io_.run(within(vurn_net::read_frame<AudioFrame>(v.audio), limit));
    return r && !*r;
  }
  void push_frame(std::uint64_t pts) {
    auto data = payload(pts);
    ASSERT_EQ(vurn_agent_push_audio_frame(agent(), data.data(), data.size(), pts), 0);
  }
  void expect_frames(Viewer& v, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t pts = first; pts <= last; ++pts) {
      auto f = next_frame(v);
      ASSERT_TRUE(f) << "frame " << pts << " missing";
      EXPECT_EQ(f->pts, pts);
      EXPECT_EQ(f->data, payload(pts)) << "frame " << pts;
    }
  }
  // The next event of that type (others are skipped into *skipped), or "" when none came.
  std::string event(const char* type, std::uint32_t limit_ms = 5000, std::string* skipped = nullptr) {
    char buf[8192] = {0};
    char* ev = chost_wait_event(&host_, type, limit_ms, buf, sizeof buf);
    if (skipped) *skipped = buf;
    if (!ev) return "";
    std::string out(ev);
    vurn_agent_free_string(ev);
    return out;
  }

  ViewerIo io_;
  std::filesystem::path dir_;
  CHost host_{};
  vurn_proto::Pairing pairing_;
};

const AgentMsg::AudioConfig kAac{AudioCodec::AacLc, 44100, 2, {0x12, 0x10}};
const AgentMsg::AudioConfig kAac48{AudioCodec::AacLc, 48000, 1, {0x11, 0x88}};

TEST_F(AgentAudioE2E, AudioOnGivesConfigAndFramesInOrderAndOffStopsThem) {
  OpusEnv env(std::nullopt);
  ASSERT_EQ(vurn_agent_push_audio_config(agent(), 0, kAac.sample_rate, kAac.channels, kAac.asc.data(), kAac.asc.size()),
            0);
  Viewer v = connect(11);
  // Audio pushed before anyone listens goes nowhere.
  push_frame(1);

  send(v, ClientMsg::SetAudio{true});
  EXPECT_EQ(event("startAudio"), R"({"type":"startAudio","codec":"aac"})");
  // The stored configuration at once, then every new one.
  EXPECT_EQ(next_audio_config(v), kAac);
  ASSERT_EQ(vurn_agent_push_audio_config(agent(), 0, kAac48.sample_rate, kAac48.channels, kAac48.asc.data(),
                                         kAac48.asc.size()),
            0);
  EXPECT_EQ(next_msg(v), AgentMsg(kAac48));

  for (std::uint64_t pts = 10; pts < 30; ++pts) push_frame(pts);
  expect_frames(v, 10, 29);

  // A second "on" changes nothing: no second event, the same stream.
  send(v, ClientMsg::SetAudio{true});
  push_frame(30);
  expect_frames(v, 30, 30);

  send(v, ClientMsg::SetAudio{false});
  std::string skipped;
  EXPECT_EQ(event("stopAudio", 5000, &skipped), R"({"type":"stopAudio"})");
  EXPECT_EQ(skipped, "");  // in particular no second "startAudio"
  EXPECT_TRUE(audio_stream_ends(v));
  push_frame(31);  // nobody listens

  // On again: a new event and a new stream, which carries only later frames.
  send(v, ClientMsg::SetAudio{true});
  EXPECT_EQ(event("startAudio"), R"({"type":"startAudio","codec":"aac"})");
  EXPECT_EQ(next_audio_config(v), kAac48);
  v.audio = vurn_net::RecvStream{};
  push_frame(40);
  expect_frames(v, 40, 40);

  // A viewer that leaves with audio on releases it.
  v.c.conn.close(0, "bye");
  EXPECT_EQ(event("stopAudio"), R"({"type":"stopAudio"})");
  EXPECT_FALSE(event("disconnected").empty());
}

TEST_F(AgentAudioE2E, OpusConfigAndFramesReachTheViewer) {
  OpusEnv env("");
  Viewer v = connect(12);
  send(v, ClientMsg::SetAudio{true});
  EXPECT_EQ(event("startAudio"), R"({"type":"startAudio","codec":"opus"})");
  // The application answers with an Opus configuration (no configuration bytes).
  ASSERT_EQ(vurn_agent_push_audio_config(agent(), 1, 48000, 2, nullptr, 0), 0);
  EXPECT_EQ(next_audio_config(v), (AgentMsg::AudioConfig{AudioCodec::Opus, 48000, 2, {}}));
  for (std::uint64_t pts = 0; pts < 200; pts += 20) push_frame(pts);
  for (std::uint64_t pts = 0; pts < 200; pts += 20) {
    auto f = next_frame(v);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, pts);
    EXPECT_EQ(f->data, payload(pts));
  }
}

struct CodecCase {
  const char* name;
  std::optional<std::string> env;  // BROLVANE_VURN_OPUS, nullopt = unset
  std::uint64_t caps;
  const char* event;  // "" = no "startAudio" at all
};

class AudioCodecChoice : public AgentAudioE2E, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(AudioCodecChoice, StartAudioNamesTheNegotiatedCodec) {
  const CodecCase& c = GetParam();
  OpusEnv env(c.env);
  Viewer v = connect(21, c.caps);
  send(v, ClientMsg::SetAudio{true});
  send(v, ClientMsg::Resize{640, 480, 1.0f});  // a marker after SetAudio
  std::string before;
  ASSERT_FALSE(event("resize", 5000, &before).empty());
  std::string start;
  if (auto at = before.find(R"({"type":"startAudio")"); at != std::string::npos)
    start = before.substr(at, before.find('\n', at) - at);
  EXPECT_EQ(start, c.event);
}

INSTANTIATE_TEST_SUITE_P(
    Env, AudioCodecChoice,
    ::testing::Values(CodecCase{"Unset", std::nullopt, kAllCaps, R"({"type":"startAudio","codec":"aac"})"},
                      CodecCase{"Empty", std::string{}, kAllCaps, R"({"type":"startAudio","codec":"opus"})"},
                      CodecCase{"One", std::string{"1"}, kAllCaps, R"({"type":"startAudio","codec":"opus"})"},
                      CodecCase{"Zero", std::string{"0"}, kAllCaps, R"({"type":"startAudio","codec":"opus"})"},
                      CodecCase{"EmptyNoOpusBit", std::string{}, kNoOpus, R"({"type":"startAudio","codec":"aac"})"},
                      CodecCase{"UnsetNoOpusBit", std::nullopt, kNoOpus, R"({"type":"startAudio","codec":"aac"})"},
                      CodecCase{"NoAudioBit", std::string{}, kNoAudio, ""}),
    [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

TEST_F(AgentAudioE2E, TheFirstSubscriberChoosesTheCodecAndTheLastOneStopsAudio) {
  OpusEnv env("");
  Viewer plain = connect(31, kNoOpus);
  Viewer opus = connect(32, kAllCaps);
  ASSERT_EQ(vurn_agent_push_audio_config(agent(), 0, kAac.sample_rate, kAac.channels, kAac.asc.data(), kAac.asc.size()),
            0);

  send(plain, ClientMsg::SetAudio{true});
  EXPECT_EQ(event("startAudio"), R"({"type":"startAudio","codec":"aac"})");
  EXPECT_EQ(next_audio_config(plain), kAac);
  send(opus, ClientMsg::SetAudio{true});
  // The second subscriber gets what the application encodes, and no event.
  EXPECT_EQ(next_audio_config(opus), kAac);
  std::string skipped;
  EXPECT_EQ(event("startAudio", 500, &skipped), "");

  for (std::uint64_t pts = 1; pts <= 5; ++pts) push_frame(pts);
  expect_frames(plain, 1, 5);
  expect_frames(opus, 1, 5);

  send(plain, ClientMsg::SetAudio{false});
  EXPECT_TRUE(audio_stream_ends(plain));
  EXPECT_EQ(event("stopAudio", 500), "");
  push_frame(6);
  expect_frames(opus, 6, 6);

  send(opus, ClientMsg::SetAudio{false});
  EXPECT_EQ(event("stopAudio"), R"({"type":"stopAudio"})");
}

// Video and audio each have a stream of their own, and the video stream is the host's
// first whichever kind of frame is due first: with audio first, the viewer must still find
// the audio frames on its second stream and the video frames on its first.
class MediaStreamOrder : public AgentAudioE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(MediaStreamOrder, VideoHasTheFirstStreamAndAudioTheSecond) {
  const bool audio_first = GetParam();
  OpusEnv env(std::nullopt);
  Viewer v = connect(audio_first ? 52 : 51);
  ASSERT_FALSE(event("startDisplay").empty());
  send(v, ClientMsg::SetAudio{true});
  ASSERT_FALSE(event("startAudio").empty());
  auto video_key_frame = [&] {
    ASSERT_EQ(chost_push_frame(&host_, 0, 1, true, 2000), 0);
    auto vf = next_video(v);
    ASSERT_TRUE(vf) << "no video frame on the first stream";
    EXPECT_EQ(vf->pts, 1u);
  };
  if (!audio_first) video_key_frame();
  // Only this frame is due: the other kind has sent nothing yet.
  push_frame(10);
  expect_frames(v, 10, 10);
  if (audio_first) video_key_frame();

  for (std::uint64_t pts = 100; pts < 105; ++pts) {
    push_frame(pts);
    ASSERT_EQ(chost_push_frame(&host_, 0, pts, false, 2000), 0);
  }
  expect_frames(v, 100, 104);
  for (std::uint64_t pts = 100; pts < 105; ++pts) {
    auto f = next_video(v);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, pts);
    EXPECT_EQ(f->data.size(), 2000u);
  }
}

INSTANTIATE_TEST_SUITE_P(FirstFrame, MediaStreamOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Audio" : "Video"; });

TEST(AgentAudioPush, BadArgumentsAreRefused) {
  std::uint8_t byte = 0;
  EXPECT_EQ(vurn_agent_push_audio_config(nullptr, 0, 44100, 2, &byte, 1), 1);
  EXPECT_EQ(vurn_agent_push_audio_frame(nullptr, &byte, 1, 0), 1);
}

TEST_F(AgentAudioE2E, BadAudioPushesAreRefusedAndPublishNothing) {
  OpusEnv env(std::nullopt);
  EXPECT_EQ(vurn_agent_push_audio_config(agent(), 2, 48000, 2, nullptr, 0), 1);
  EXPECT_EQ(vurn_agent_push_audio_config(agent(), -1, 48000, 2, nullptr, 0), 1);
  EXPECT_EQ(vurn_agent_push_audio_config(agent(), 0, 48000, 2, nullptr, 3), 1);
  Viewer v = connect(41);
  EXPECT_EQ(vurn_agent_push_audio_frame(agent(), nullptr, 4, 1), 1);
  EXPECT_EQ(vurn_agent_push_audio_frame(agent(), nullptr, 0, 1), 0);  // an empty packet is fine
  send(v, ClientMsg::SetAudio{true});
  ASSERT_FALSE(event("startAudio").empty());
  // Nothing was published, so no configuration comes; the first valid one does.
  ASSERT_EQ(vurn_agent_push_audio_config(agent(), 0, kAac.sample_rate, kAac.channels, kAac.asc.data(), kAac.asc.size()),
            0);
  EXPECT_EQ(next_audio_config(v), kAac);
  EXPECT_EQ(vurn_agent_push_audio_frame(agent(), nullptr, 0, 7), 0);
  auto f = next_frame(v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pts, 7u);
  EXPECT_TRUE(f->data.empty());
}

}  // namespace
