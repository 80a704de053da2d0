// A viewer through brolvane_vurn_* against our host runtime over QUIC on loopback: the
// caller's name and session key reach the host, every event arrives as its exact text,
// frames carry time stamp, key flag and display, the host's Opus packets decode to the
// tone it encoded, each sender gives the host's exact event, and close ends the session.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brolvane.h"
#include "relay_host.hpp"

namespace brolvane_quic_e2e {

using namespace relay_test;

using VurnHandle = std::unique_ptr<BrolvaneVurnSession, void (*)(BrolvaneVurnHandle)>;

// A null poll result becomes an empty string, which the callers read as no event within the
// timeout. The text is copied before the library's string is freed.
std::string take_event(BrolvaneVurnHandle h, uint32_t timeout_ms) {
  char* s = brolvane_vurn_poll_event(h, timeout_ms);
  std::string out = s ? s : "";
  brolvane_free_string(s);
  return out;
}

// Viewer events until every one of `wanted` came, as exact texts; all events polled
// are appended to `seen`.
bool sees_events(BrolvaneVurnHandle h, std::vector<std::string> wanted, std::vector<std::string>* seen = nullptr) {
  // One deadline of 10 s covers the whole list, not each event; the short poll below lets the loop
  // check it often.
  const auto deadline = Clock::now() + 10s;
  while (!wanted.empty() && Clock::now() < deadline) {
    std::string e = take_event(h, 100);
    if (e.empty()) continue;
    if (seen) seen->push_back(e);
    // Order does not matter, and erase drops every equal text, so one event satisfies a text
    // listed twice. Polled events that are not wanted are used up: a later call cannot wait for
    // them.
    std::erase(wanted, e);
  }
  for (const auto& w : wanted) ADD_FAILURE() << "viewer never saw " << w;
  return wanted.empty();
}

// Opens a viewer of 1280 x 720 at scale 2. Failures here are not fatal and the result may hold
// null, so callers assert on it before use. The deleter closes the session when the handle leaves
// scope.
VurnHandle open_direct(const Host& host, const char* name, uint64_t session_key) {
  auto r = brolvane_vurn_open(host.pairing.c_str(), name, 1280, 720, 5, nullptr, nullptr, nullptr, 2.0f, session_key);
  EXPECT_NE(r.handle, nullptr) << r.error_code << " " << (r.error_message ? r.error_message : "");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.error_message, nullptr);
  // Freed only now because the expectations above still read the message.
  brolvane_free_string(r.error_message);
  return VurnHandle(static_cast<BrolvaneVurnHandle>(r.handle), brolvane_vurn_close);
}

struct PolledFrame {
  std::vector<uint8_t> data;
  uint64_t pts = 0;
  uint8_t key = 0;
  uint32_t display = 0;
};

// Pushes key frames of `display` until one arrives; returns it with what was pushed.
std::optional<PolledFrame> push_until_frame(Host& host, BrolvaneVurnHandle h, uint32_t display,
                                            std::vector<std::vector<uint8_t>>& pushed) {
  // At 25 ms a poll, 400 rounds wait about 10 s at most. Push n carries time stamp 1000 + n, and
  // even n are flagged as key frames.
  for (uint64_t n = 0; n < 400; ++n) {
    // Adding display * 1000 keeps the numbers of the displays apart: display 0 uses 0 to 399,
    // display 1 uses 1000 to 1399.
    pushed.push_back(access_unit(n + display * 1000, n % 2 == 0, 5000));
    vurn_agent_push_video_frame(host.agent, display, pushed.back().data(), pushed.back().size(), 1000 + n, n % 2 == 0);
    PolledFrame f;
    // Start values no good poll would leave: an empty poll must set len to 0, and a display left
    // at 77 would fail the callers' comparison.
    size_t len = 99;
    f.display = 77;
    uint8_t* data = brolvane_vurn_poll_frame(h, 25, &len, &f.pts, &f.key, &f.display);
    if (data == nullptr) {
      EXPECT_EQ(len, 0u);
      continue;
    }
    // Copied first, since the library's buffer is handed back on the next line together with the
    // length it came with.
    f.data.assign(data, data + len);
    brolvane_bytes_free(data, len);
    return f;
  }
  return std::nullopt;
}

// The quoted name checks escaping on the way through. The viewer's event has the same content with
// its keys in alphabetical order, so its expected text differs from this one.
constexpr const char* kTwoDisplays =
    R"({"displays":[{"id":0,"name":"Main","width":1280,"height":720},{"id":1,"name":"Side \"B\"","width":800,"height":600}],"active":0})";

// One session runs through all the steps, so their order matters: later steps build on the display
// chosen, the events already taken and the audio state left by earlier ones.
TEST(BrolvaneVurnQuic, SessionEndToEnd) {
  ::setenv("BROLVANE_VURN_OPUS", "1", 1);  // the host may choose Opus for a viewer that offers it
  Host host;
  ASSERT_NE(host.agent, nullptr);
  // Pushed before any viewer exists; the one that connects later must still receive the displays
  // and its stream configuration as opening events.
  vurn_agent_push_displays(host.agent, kTwoDisplays);
  vurn_agent_push_video_config(host.agent, 0, 1280, 720);
  vurn_agent_push_video_config(host.agent, 1, 800, 600);

  // Needs 61 bits, more than a double holds exactly, so the decimal text compared below would show
  // a key that was rounded on its way.
  const uint64_t session_key = 0x1122334455667788ull;
  // With no name given, the host must see the default name "brolvane".
  VurnHandle h = open_direct(host, nullptr, session_key);
  ASSERT_TRUE(h);
  EXPECT_EQ(host.wait_event(R"({"type":"connected")"),
            R"({"type":"connected","name":"brolvane","width":1280,"height":720,"scale":2,"session_key":)" +
                std::to_string(session_key) + R"(,"link_id":null})");
  EXPECT_NE(brolvane_vurn_agent_caps(h.get()) & 512, 0u) << "the host's announced capabilities";
  EXPECT_FALSE(brolvane_vurn_is_closed(h.get()));

  // The opening events, exactly.
  std::vector<std::string> seen;
  EXPECT_TRUE(sees_events(
      h.get(),
      {R"({"options":[{"label":"xHD","level":3},{"label":"HD","level":0},{"label":"SD","level":1}],"type":"qualityOptions"})",
       R"({"active":0,"displays":[{"height":720,"id":0,"name":"Main","width":1280},{"height":600,"id":1,"name":"Side \"B\"","width":800}],"type":"displays"})",
       R"({"type":"streamConfig","display":0,"width":1280,"height":720})"},
      &seen));
  // The expected text keeps the non-ASCII characters as they are and escapes just the quotes and
  // the line break.
  vurn_agent_push_clipboard(host.agent, "Grüße \"✓\"\n");
  EXPECT_TRUE(sees_events(h.get(), {"{\"text\":\"Grüße \\\"✓\\\"\\n\",\"type\":\"clipboard\"}"}));

  // Frames with their bytes, time stamps, key flags and display.
  std::vector<std::vector<uint8_t>> pushed;
  auto f = push_until_frame(host, h.get(), 0, pushed);
  ASSERT_TRUE(f);
  // These two checks must stop the test: a time stamp below 1000 would wrap the unsigned
  // subtraction, and one too high would index past the end. Time stamp 1003 means pushed[3], an
  // odd push and so no key frame.
  ASSERT_GE(f->pts, 1000u);
  ASSERT_LT(f->pts - 1000, pushed.size());
  EXPECT_EQ(f->data, pushed[f->pts - 1000]);
  EXPECT_EQ(f->key, (f->pts - 1000) % 2 == 0 ? 1 : 0);
  EXPECT_EQ(f->display, 0u);

  brolvane_vurn_subscribe_display(h.get(), 1);
  EXPECT_TRUE(host.sees(R"({"type":"startDisplay","id":1})"));
  vurn_agent_push_video_config(host.agent, 1, 800, 600);  // announced to the subscribers
  EXPECT_TRUE(sees_events(h.get(), {R"({"type":"streamConfig","display":1,"width":800,"height":600})"}));
  pushed.clear();
  std::optional<PolledFrame> side;
  // Frames of display 0 pushed earlier may still be queued, so frames are discarded until one of
  // display 1 comes, in at most 20 calls.
  for (int i = 0; i < 20 && !(side && side->display == 1); ++i) side = push_until_frame(host, h.get(), 1, pushed);
  ASSERT_TRUE(side && side->display == 1);
  EXPECT_EQ(side->data, pushed[side->pts - 1000]);
  brolvane_vurn_unsubscribe_display(h.get(), 1);
  EXPECT_TRUE(host.sees(R"({"type":"stopDisplay","id":1,"now":false})"));
  // Display 1 was just unsubscribed, so selecting it has to stop display 0 and start display 1
  // again.
  brolvane_vurn_select_display(h.get(), 1);
  EXPECT_TRUE(host.sees(R"({"type":"stopDisplay","id":0,"now":false})"));
  EXPECT_TRUE(host.sees(R"({"type":"startDisplay","id":1})"));

  // Loupe images byte for byte.
  const std::vector<uint8_t> tile{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
  std::vector<uint8_t> got_tile;
  // The tile is pushed anew each round, so a single lost one does not fail the test; 100 polls of
  // 50 ms bound the wait at about 5 s.
  for (int i = 0; i < 100 && got_tile.empty(); ++i) {
    vurn_agent_push_loupe_tile(host.agent, tile.data(), tile.size());
    size_t len = 0;
    if (uint8_t* p = brolvane_vurn_poll_loupe(h.get(), 50, &len)) {
      got_tile.assign(p, p + len);
      brolvane_bytes_free(p, len);
    }
  }
  EXPECT_EQ(got_tile, tile);

  // Every sender gives the host's exact event.
  const uint8_t asc[] = {0x11, 0x88};
  const uint8_t mic[] = {0xDE, 0xAD, 0x01};
  struct Send {
    std::function<void()> call;
    const char* event;
  };
  // Some rows pass odd arguments on purpose: button 5 arrives as button 0, and a null asc with
  // length 5 as an empty one. Bytes arrive as two lower-case hex digits each, and whole numbers
  // lose their fraction, as -2.0 becomes -2.
  const Send sends[] = {
      {[&] { brolvane_vurn_resize(h.get(), 800, 600, 1.5f); }, R"({"type":"resize","width":800,"height":600,"scale":1.5})"},
      {[&] { brolvane_vurn_set_input_display(h.get(), 1); }, R"({"type":"setInputDisplay","id":1})"},
      {[&] { brolvane_vurn_send_mouse_move(h.get(), 0.5, 0.25); },
       R"({"type":"input","event":{"kind":"mouseMove","x":0.5,"y":0.25}})"},
      {[&] { brolvane_vurn_send_mouse_button(h.get(), 5, true); },
       R"({"type":"input","event":{"kind":"mouseDown","button":0}})"},
      {[&] { brolvane_vurn_send_mouse_button(h.get(), 1, false); },
       R"({"type":"input","event":{"kind":"mouseUp","button":1}})"},
      {[&] { brolvane_vurn_send_mouse_button(h.get(), 2, true); },
       R"({"type":"input","event":{"kind":"mouseDown","button":2}})"},
      {[&] { brolvane_vurn_send_scroll(h.get(), 1.5, -2.0); },
       R"({"type":"input","event":{"kind":"scroll","dx":1.5,"dy":-2}})"},
      {[&] { brolvane_vurn_send_key(h.get(), 36, 3, true); },
       R"({"type":"input","event":{"kind":"keyDown","keycode":36,"modifiers":3}})"},
      {[&] { brolvane_vurn_send_key(h.get(), 36, 0, false); },
       R"({"type":"input","event":{"kind":"keyUp","keycode":36,"modifiers":0}})"},
      {[&] { brolvane_vurn_send_text(h.get(), "héllo"); }, R"({"type":"input","event":{"kind":"text","text":"héllo"}})"},
      {[&] { brolvane_vurn_send_clipboard(h.get(), "clip"); }, R"({"type":"clipboard","text":"clip"})"},
      {[&] { brolvane_vurn_send_network_stats(h.get(), 30, 12); }, R"({"type":"networkStats","fps":30,"gap":12})"},
      {[&] { brolvane_vurn_set_quality(h.get(), 2, true); }, R"({"type":"setQuality","level":2,"auto":true})"},
      {[&] { brolvane_vurn_request_keyframe(h.get()); }, R"({"type":"requestKeyframe"})"},
      {[&] { brolvane_vurn_set_mic(h.get(), true); }, R"({"type":"setMic","on":true})"},
      {[&] { brolvane_vurn_set_loupe(h.get(), true, 0.25f); }, R"({"type":"setLoupe","on":true,"region":0.25})"},
      {[&] { brolvane_vurn_send_mic_config(h.get(), 48000, 1, asc, sizeof asc); },
       R"({"type":"micConfig","sampleRate":48000,"channels":1,"asc":"1188"})"},
      {[&] { brolvane_vurn_send_mic_config(h.get(), 16000, 2, nullptr, 5); },
       R"({"type":"micConfig","sampleRate":16000,"channels":2,"asc":""})"},
      {[&] { brolvane_vurn_send_mic_frame(h.get(), mic, sizeof mic, 4242); },
       R"({"type":"micFrame","pts":4242,"data":"dead01"})"},
  };
  for (const auto& s : sends) {
    s.call();
    // Waits by the text up to the first comma, such as {"type":"input", then compares the whole.
    // An event without a comma is its own prefix, because substr with npos takes everything. The
    // input rows share one prefix, so each event is taken before the next call.
    auto got = host.wait_event(std::string(s.event).substr(0, std::string(s.event).find(',')));
    EXPECT_EQ(got.value_or("(none)"), s.event);
  }
  // What sends nothing: text that is NULL or not UTF-8, an empty microphone frame.
  brolvane_vurn_send_text(h.get(), nullptr);
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, and 0xFF never occurs in
  // UTF-8.
  brolvane_vurn_send_text(h.get(), "\xC3\x28");
  brolvane_vurn_send_clipboard(h.get(), nullptr);
  brolvane_vurn_send_clipboard(h.get(), "\xFF");
  brolvane_vurn_send_mic_frame(h.get(), mic, 0, 1);
  brolvane_vurn_send_mic_frame(h.get(), nullptr, 3, 2);
  // Id 9 is used nowhere else, so its arrival shows that the host has got past the calls above,
  // and an event from them would be in host.seen by now.
  brolvane_vurn_set_input_display(h.get(), 9);  // a marker after them
  EXPECT_TRUE(host.sees(R"({"type":"setInputDisplay","id":9})"));
  // Relies on wait_event having taken the valid text, clipboard and micFrame events of the table,
  // so that they are not found here.
  for (const auto& e : host.seen) {
    EXPECT_EQ(e.find(R"("kind":"text")"), std::string::npos) << e;
    EXPECT_FALSE(e.starts_with(R"({"type":"clipboard")")) << e;
    EXPECT_FALSE(e.starts_with(R"({"type":"micFrame")")) << e;
  }

  // Host audio: Opus chosen, its configuration as an event, its packets decode to the tone.
  brolvane_vurn_set_audio(h.get(), true);
  EXPECT_EQ(host.wait_event(R"({"type":"startAudio")"), R"({"type":"startAudio","codec":"opus"})");
  ASSERT_EQ(vurn_agent_push_audio_config(host.agent, 1, 48000, 2, nullptr, 0), 0);
  EXPECT_TRUE(sees_events(h.get(), {R"({"type":"audioConfig","codec":"opus","sampleRate":48000,"channels":2,"asc":""})"}));

  VurnOpusEncoder* enc = vurn_agent_opus_encoder_new(48000, 2, 0);
  ASSERT_NE(enc, nullptr);
  BrolvaneOpusDecoderHandle dec = brolvane_opus_decoder_new(48000, 2);
  ASSERT_NE(dec, nullptr);
  std::vector<int16_t> pcm;
  // 20 ms at 48 kHz is 960 samples per channel, 1920 with both channels interleaved.
  std::vector<int16_t> buf(1920);
  std::vector<uint64_t> pts_seen;
  // Runs on across the blocks, so the sine has no jump at a block's edge that would add false zero
  // crossings.
  long t = 0;
  for (int block = 0; block < 50; ++block) {  // 50 × 20 ms
    std::vector<float> samples;
    for (int i = 0; i < 960; ++i, ++t) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / 48000.0));
      samples.push_back(v);
      samples.push_back(v);
    }
    ASSERT_EQ(vurn_agent_opus_encode_push(enc, samples.data(), samples.size(), 5000 + block * 20), 0);
    uint8_t packet[4000];
    uint64_t pts = 0;
    for (int64_t n; (n = vurn_agent_opus_encode_next(enc, packet, sizeof packet, &pts)) > 0;)
      ASSERT_EQ(vurn_agent_push_audio_frame(host.agent, packet, static_cast<size_t>(n), pts), 0);
    size_t len = 0;
    uint64_t got_pts = 0;
    // Short polls keep the blocks moving; after the last block each poll waits up to 500 ms for
    // packets still on their way.
    while (uint8_t* p = brolvane_vurn_poll_audio(h.get(), block == 49 ? 500 : 5, &len, &got_pts)) {
      pts_seen.push_back(got_pts);
      const int32_t n = brolvane_opus_decode(dec, p, len, buf.data(), buf.size(), 0);
      brolvane_bytes_free(p, len);
      ASSERT_EQ(n, 1920);
      pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
    }
  }
  vurn_agent_opus_encoder_free(enc);
  brolvane_opus_decoder_free(dec);
  // Leaves room for lost packets, while the strictly rising time stamps rule out repeated or
  // reordered ones.
  ASSERT_GE(pts_seen.size(), 30u);
  for (size_t i = 1; i < pts_seen.size(); ++i) EXPECT_GT(pts_seen[i], pts_seen[i - 1]);
  std::vector<size_t> ups;
  // Skips the first 100 ms of decoded sound, then notes where the left channel rises through zero.
  // The bound on i + 1 keeps index 2 * i + 2 inside pcm.
  for (size_t i = 4800; i + 1 < pcm.size() / 2; ++i)
    if (pcm[2 * i] < 0 && pcm[2 * i + 2] >= 0) ups.push_back(i);
  // Even 30 packets give 28800 samples per channel, of which 24000 are searched: half a second, or
  // about 220 periods of the tone. The check also keeps the median below from an empty list.
  ASSERT_GE(ups.size(), 50u);
  // Median period of the left channel (a lost packet spoils only its own periods).
  std::vector<size_t> periods;
  for (size_t i = 1; i < ups.size(); ++i) periods.push_back(ups[i] - ups[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  // A period is a whole number of samples: 109 gives 440.4 Hz and 110 gives 436.4 Hz, both within
  // the tolerance, while 107 gives 448.6 Hz and fails.
  EXPECT_NEAR(48000.0 / static_cast<double>(periods[periods.size() / 2]), 440.0, 5.0);

  // A NULL out pointer: nothing, at once.
  size_t len = 5;
  uint64_t pts = 6;
  uint8_t key = 7;
  uint32_t display = 8;
  // Each call lacks one out pointer, and the others must keep their values, unlike an ordinary
  // empty poll, which sets the length to 0.
  EXPECT_EQ(brolvane_vurn_poll_frame(h.get(), 5000, &len, &pts, &key, nullptr), nullptr);
  EXPECT_EQ(brolvane_vurn_poll_audio(h.get(), 5000, &len, nullptr), nullptr);
  EXPECT_EQ(brolvane_vurn_poll_loupe(h.get(), 5000, nullptr), nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(pts, 6u);
  EXPECT_EQ(key, 7);
  EXPECT_EQ(display, 8u);

  // release() gives up ownership, so the deleter does not close the session a second time.
  brolvane_vurn_close(h.release());
  EXPECT_EQ(host.wait_event(R"({"type":"disconnected")", 2s),
            R"({"type":"disconnected","session_key":)" + std::to_string(session_key) + R"(,"link_id":null})");
  ::unsetenv("BROLVANE_VURN_OPUS");
}

TEST(BrolvaneVurnQuic, KickedViewerSeesKickThenClosed) {
  Host host;
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  VurnHandle h = open_direct(host, "kicked", 5);
  ASSERT_TRUE(h);
  ASSERT_TRUE(host.sees(R"({"type":"connected","name":"kicked",)"));
  // Waiting for the stream configuration makes sure the session is running before it is kicked by
  // its session key, 5.
  ASSERT_TRUE(sees_events(h.get(), {R"({"type":"streamConfig","display":0,"width":1280,"height":720})"}));
  vurn_agent_kick_session(host.agent, 5);
  EXPECT_TRUE(sees_events(h.get(), {R"({"reason":"disconnected by host","type":"kicked"})", R"({"type":"closed"})"}));
  // Polled separately, as the closed state is given up to 5 s to follow the event.
  EXPECT_TRUE(eventually([&] { return brolvane_vurn_is_closed(h.get()); }, 5s));
}

TEST(BrolvaneVurnQuic, PendingApprovalAndRejections) {
  Host host({.require_approval = true});
  ASSERT_NE(host.agent, nullptr);
  VurnHandle h = open_direct(host, "waiting", 77);
  ASSERT_TRUE(h);
  EXPECT_TRUE(sees_events(h.get(), {R"({"type":"pendingApproval"})"}));

  // A wrong token: the host's rejection code 2 is viewer code 5.
  auto p = *vurn_proto::Pairing::parse(host.pairing);
  // Just the token changes; the rest of the pairing still leads to the running host, so the
  // refusal comes from the host itself.
  p.token = "not-the-token";
  // Called directly because open_direct expects success.
  auto r = brolvane_vurn_open(p.to_string().c_str(), nullptr, 800, 600, 5, nullptr, nullptr, nullptr, 1.0f, 9);
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_EQ(r.error_code, 5);
  std::string text = r.error_message ? r.error_message : "";
  brolvane_free_string(r.error_message);
  EXPECT_EQ(text, "rejected (2): invalid token");
}

}  // namespace brolvane_quic_e2e
