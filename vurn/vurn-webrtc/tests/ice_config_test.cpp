/*
 * Checks that ICE server settings read from JSON drop malformed parts instead of failing, that
 * absent credentials become empty strings in the RTC form, and how WebrtcError kinds read as text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vurn_webrtc/error.hpp"
#include "vurn_webrtc/ice_config.hpp"

namespace vurn_webrtc {
namespace {

TEST(IceConfig, FromJson) {
  struct Case {
    const char* body;
    std::vector<IceServer> servers;
  };
  // An ice_servers key wins even when its value is unusable: the object in the first case yields
  // no servers, although iceServers holds a valid list. In the third case the entry with urls 5 is
  // dropped and the number 3 is skipped between two strings. An empty urls list still keeps its
  // entry, and a numeric username counts as absent.
  std::vector<Case> cases = {
      {R"({"ice_servers": {"urls":"x"}, "iceServers": [{"urls":"stun:a"}]})", {}},
      {R"({"iceServers": [{"urls":"stun:a:3478"}]})", {{{"stun:a:3478"}, std::nullopt, std::nullopt}}},
      {R"({"ice_servers": [{"urls": 5}, {"urls": ["turn:a", 3, "turn:b"], "username": "u", "credential": "c"}]})",
       {{{"turn:a", "turn:b"}, "u", "c"}}},
      {R"({"ice_servers": [{"urls": [], "username": 1}]})", {{{}, std::nullopt, std::nullopt}}},
      {R"([1,2])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto cfg = IceConfig::from_json(nlohmann::json::parse(c.body));
    EXPECT_EQ(cfg.servers, c.servers) << c.body;
  }
}

TEST(IceConfig, ToRtcFillsAbsentCredentials) {
  IceConfig cfg{{{{"stun:a"}, std::nullopt, std::nullopt}, {{"turn:b"}, "u", "p"}}};
  auto rtc = cfg.to_rtc();
  ASSERT_EQ(rtc.size(), 2u);
  EXPECT_EQ(rtc[0], (RtcIceServer{{"stun:a"}, "", ""}));
  EXPECT_EQ(rtc[1], (RtcIceServer{{"turn:b"}, "u", "p"}));
}

TEST(WebrtcError, DisplayTexts) {
  EXPECT_EQ(WebrtcError(WebrtcError::Webrtc{"x"}).to_string(), "webrtc: x");
  EXPECT_EQ(WebrtcError(WebrtcError::Signaling{"ws closed"}).to_string(), "signaling: ws closed");
  EXPECT_EQ(WebrtcError(WebrtcError::Encode{"e"}).to_string(), "encode: e");
  EXPECT_EQ(WebrtcError(WebrtcError::Timeout{"offer"}).to_string(), "timeout waiting for offer");
  EXPECT_EQ(WebrtcError(WebrtcError::PeerClosed{}).to_string(), "peer closed");
  // The second value, 9, stays out of the text.
  EXPECT_EQ(WebrtcError(WebrtcError::Rejected{"no", 9}).to_string(), "rejected: no");
}

}  // namespace
}  // namespace vurn_webrtc
