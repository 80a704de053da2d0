// The viewer session binding without a host: error mapping, event texts with their
// defaults, hexadecimal configuration bytes, and the Opus decoder object.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "brolvane_bootstrap/vurn_session.hpp"

namespace {

using namespace brolvane_bootstrap;
namespace err = vurn_session_error;

TEST(VurnSessionBinding, ErrorMapping) {
  // For codes 3 and 5 the text matters as well: "unsupported version" in any mix of upper and
  // lower case turns them into unsupportedAgent. Code 6 gives that case whatever the text, and
  // code 4 drops its text. Codes without a case, such as 1 and 99, keep number and text in
  // unknown.
  const std::pair<std::pair<int32_t, const char*>, VurnSessionError> rows[] = {
      {{2, "invalid pairing"}, err::invalidPairing{"invalid pairing"}},
      {{3, "net: x"}, err::connectionFailed{"net: x"}},
      {{3, "agent speaks an UnSupported Version"}, err::unsupportedAgent{"agent speaks an UnSupported Version"}},
      {{4, "timeout"}, err::timeout{}},
      {{5, "rejected (2): invalid token"}, err::rejected{"rejected (2): invalid token"}},
      {{5, "UNSUPPORTED VERSION 3"}, err::unsupportedAgent{"UNSUPPORTED VERSION 3"}},
      {{6, "old"}, err::unsupportedAgent{"old"}},
      {{7, "m"}, err::notAdmitted{"m"}},
      {{8, "m"}, err::approvalDenied{"m"}},
      {{9, "m"}, err::linkExpired{"m"}},
      {{10, "m"}, err::linkRevoked{"m"}},
      {{11, "m"}, err::maxConcurrent{"m"}},
      {{12, "m"}, err::userNotAllowed{"m"}},
      {{13, "m"}, err::linkFull{"m"}},
      {{14, "m"}, err::notBooked{"m"}},
      {{1, "null pairing"}, err::unknown{1, "null pairing"}},
      {{99, "m"}, err::unknown{99, "m"}},
  };
  for (const auto& [in, want] : rows) EXPECT_TRUE(vurn_session_error_from(in.first, in.second) == want) << in.first << " " << in.second;
}

TEST(VurnSessionBinding, EventsAndTheirDefaults) {
  using namespace vurn_event;
  // A missing or mistyped field takes its default, so the codec 5 becomes "aac". A well-typed
  // value is not always checked further: the sample rate -1 is kept, while the display 4294967296,
  // which is 2^32, and the active display -2 become 0. In a list, an empty object is kept with
  // defaults, but an element that is no object empties the list. An unknown or missing type, or
  // text that is no complete JSON object, gives no event.
  const std::pair<const char*, std::optional<VurnEvent>> rows[] = {
      {R"({"type":"videoConfig","width":1920,"height":1080})", videoConfig{1920, 1080}},
      {R"({"type":"videoConfig","width":1.5,"height":"x"})", videoConfig{0, 0}},
      {R"({"type":"audioConfig"})", audioConfig{"aac", 48000, 2, {}}},
      {R"({"type":"audioConfig","codec":"opus","sampleRate":24000,"channels":1,"asc":"1210"})",
       audioConfig{"opus", 24000, 1, {0x12, 0x10}}},
      {R"({"type":"audioConfig","codec":5,"sampleRate":-1,"asc":7})", audioConfig{"aac", -1, 2, {}}},
      {R"({"type":"streamConfig","display":3,"width":800,"height":600})", streamConfig{3, 800, 600}},
      {R"({"type":"streamConfig","display":4294967296})", streamConfig{0, 0, 0}},
      {R"({"type":"closed"})", closed{}},
      {R"({"type":"pendingApproval","x":1})", pendingApproval{}},
      {R"({"active":1,"displays":[{"height":720,"id":1,"name":"Main","width":1280},{}],"type":"displays"})",
       displays{{{1, "Main", 1280, 720}, {0, "", 0, 0}}, 1}},
      {R"({"displays":[{"id":1},3],"type":"displays"})", displays{{}, 0}},
      {R"({"displays":{"id":1},"active":-2,"type":"displays"})", displays{{}, 0}},
      {R"({"text":"a\nb","type":"clipboard"})", clipboard{"a\nb"}},
      {R"({"type":"clipboard","text":null})", clipboard{""}},
      {R"({"type":"kicked"})", kicked{""}},
      {R"({"reason":"bye","type":"kicked"})", kicked{"bye"}},
      {R"({"options":[{"label":"xHD","level":3},{"level":"2"}],"type":"qualityOptions"})",
       qualityOptions{{{3, "xHD"}, {0, ""}}}},
      {R"({"type":"qualityOptions"})", qualityOptions{}},
      {R"({"type":"somethingElse"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"width":1})", std::nullopt},
      {R"([{"type":"closed"}])", std::nullopt},
      {R"("closed")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"closed")", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_TRUE(vurn_event_from_json(text) == want) << text;
}

TEST(VurnSessionBinding, HexBytes) {
  // One bad digit discards everything, so "12zz" does not yield 0x12. An odd length and a "0x"
  // prefix are refused too. The result for bad input is the same empty vector as for empty input.
  const std::pair<const char*, std::vector<uint8_t>> rows[] = {
      {"1210", {0x12, 0x10}}, {"abCD", {0xAB, 0xCD}}, {"0x12", {}}, {"121", {}}, {"", {}}, {"12zz", {}}, {"1 ", {}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(vurn_hex_bytes(text), want) << text;
}

TEST(VurnOpusDecoderBinding, CreateDecodeAndEdges) {
  // 44100 Hz is not a rate Opus decodes to; it supports 8, 12, 16, 24 and 48 kHz.
  EXPECT_FALSE(VurnOpusDecoder::create(44100, 2));
  EXPECT_FALSE(VurnOpusDecoder::create(48000, 0));
  // 256 is one more than a byte can hold and would turn into 0 if it were cut down to one.
  EXPECT_FALSE(VurnOpusDecoder::create(48000, 256));
  auto mono = VurnOpusDecoder::create(48000, 1);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->channels(), 1);
  auto dec = VurnOpusDecoder::create(48000, 2);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->channels(), 2);

  // Room for 20 ms of stereo at 48 kHz: 960 samples for each of two channels. decode() counts the
  // values of both channels, hence 1920 below.
  std::vector<int16_t> buf(1920);
  EXPECT_EQ(dec->decode(std::nullopt, buf, false), 1920) << "no packet: concealment";
  EXPECT_EQ(dec->decode(std::span<const uint8_t>{}, buf, false), 1920) << "empty packet: concealment";
  EXPECT_EQ(dec->decode(std::nullopt, std::span<int16_t>{}, false), 0) << "no storage";

  std::ifstream in(BROLVANE_OPUS_FIXTURE, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the vector empty, so this stops the test before the
  // length bytes are read.
  ASSERT_GE(all.size(), 2u);
  // The packet follows a two-byte length, low byte first: 0x2C 0x01 would mean 300 bytes.
  const size_t n = all[0] | (all[1] << 8);
  std::vector<uint8_t> packet(all.begin() + 2, all.begin() + 2 + n);
  EXPECT_EQ(dec->decode(packet, buf, false), 1920);
  // 1000 values hold 500 stereo samples, fewer than the packet's 960. The answer is 0 and not a
  // shortened result.
  EXPECT_EQ(dec->decode(packet, std::span<int16_t>(buf.data(), 1000), false), 0) << "more frames than room";
  const uint8_t corrupt[] = {0xFF, 0xFF};
  // A corrupt packet also gives 0, and the decoder stays usable: the next packet decodes in full.
  EXPECT_EQ(dec->decode(corrupt, buf, false), 0);
  // The moved-to object takes over the decoder, and dec is not used again.
  VurnOpusDecoder moved = std::move(*dec);
  EXPECT_EQ(moved.decode(packet, buf, false), 1920);
}

}  // namespace
