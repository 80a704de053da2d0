// The readers of the cloud's invite answers and the choice of relay for an invite.
#include <gtest/gtest.h>

#include "vurn_client/invite.hpp"

namespace {

using namespace vurn_client::webrtc_session;

// A link answer needs a 2xx status and a room that isn't empty. The token is optional: a missing
// one and one that isn't a string (7) both read as empty.
TEST(InviteReaders, LinkAnswers) {
  struct Row {
    long status;
    std::string body;
    // Compared as a prefix because the text after "vurn link json: " comes from the JSON parser;
    // nullopt marks a row that must succeed.
    std::optional<std::string> error;  // a prefix
    std::string token;
  };
  // The 302 and 404 rows carry a usable room and still fail, so the status decides before the body
  // does.
  const Row rows[] = {
      {200, R"({"room":"r","token":"t"})", std::nullopt, "t"},
      {200, R"({"room":"r"})", std::nullopt, ""},
      {200, R"({"room":"r","token":7})", std::nullopt, ""},
      {201, R"({"room":"r","token":"t"})", std::nullopt, "t"},
      {200, R"({"room":""})", "vurn link missing room", ""},
      {200, R"(["room"])", "vurn link missing room", ""},
      {200, "", "vurn link json: ", ""},
      {302, R"({"room":"r"})", "vurn link resolve: HTTP 302 Found", ""},
      {404, R"({"room":"r"})", "vurn link resolve: HTTP 404 Not Found", ""},
  };
  for (const auto& row : rows) {
    auto r = read_link_reply(row.status, row.body);
    if (!row.error) {
      ASSERT_TRUE(r) << row.body << ": " << r.error().message;
      EXPECT_EQ(r->room, "r");
      EXPECT_EQ(r->token, row.token);
    } else {
      ASSERT_FALSE(r) << row.body;
      // No failure of the link reader counts as a refusal, not even the 404.
      EXPECT_FALSE(r.error().rejected);
      EXPECT_TRUE(r.error().message.starts_with(*row.error)) << r.error().message;
    }
  }
}

// Every row is a failure. A refusal carries a code that depends on the status and on the error
// text; other failures have code 0. Unlike for a link, an empty token is an error here.
TEST(InviteReaders, RedeemAnswerCodes) {
  struct Row {
    long status;
    std::string body;
    bool rejected;
    // Codes 8, 9 and 11 mean the same as in reject_reason(): expired, revoked, account not
    // allowed.
    uint16_t code;
    std::string message;
  };
  // For 410, "was revoked" gives 9, while "Revoked" misses the lower-case word and falls back to
  // 8. The message is the body's error text; when that is absent or not a string (5), the status
  // line takes its place.
  const Row rows[] = {
      {410, R"({"error":"was revoked"})", true, 9, "was revoked"},
      {410, R"({"error":"Revoked"})", true, 8, "Revoked"},  // case-sensitive
      {410, "", true, 8, "share redeem: HTTP 410 Gone"},
      {403, R"({"error":"booking over"})", true, 13, "booking over"},
      {403, R"({"error":5})", true, 11, "share redeem: HTTP 403 Forbidden"},
      {409, R"({"error":"redemption limit reached"})", true, 12, "redemption limit reached"},
      {409, R"({"error":"other"})", false, 0, "other"},
      {429, R"({"error":"slow down"})", false, 0, "slow down"},
      {200, R"({"room":"r","token":""})", false, 0, "share redeem missing ticket"},
      {200, R"({"room":null,"token":"t"})", false, 0, "share redeem missing room"},
  };
  for (const auto& row : rows) {
    auto r = read_redeem_reply(row.status, row.body);
    ASSERT_FALSE(r) << row.body;
    // The parentheses keep the macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(r.error(), (InviteFailure{row.rejected, row.code, row.message})) << row.status << " " << row.body;
  }
}

TEST(InviteRelay, SameOrigin) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"https://api.example.com", "https://api.example.com/", true},
      {"https://api.example.com", "https://API.example.com:443/x", true},
      {"https://api.example.com", "http://api.example.com", false},
      {"https://api.example.com", "https://relay.example.com", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"http://127.0.0.1", "http://127.0.0.1:80", true},
      {"https://[::1]:9/", "https://[::1]:9", true},
      {"https://user@h", "https://h", true},
      {"h:1", "h:1", false},
      {"", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(same_origin(row.a, row.b), row.same) << row.a << " / " << row.b;
}

// The relay's own token is used when the invite has one. The account token stands in only if the
// relay has the origin of the base, so that it is never sent to another host.
TEST(InviteRelay, AccountTokenOnlyForTheCloudOrigin) {
  const std::optional<std::string> base = "https://api.example.com";
  const std::optional<std::string> token = "acct";
  // Only the relay and its token vary between rows; the other fields stay fixed.
  auto invite = [](std::optional<std::string> relay, std::optional<std::string> relay_token) {
    return ServerManagedInvite{"room", "t", std::move(relay), std::move(relay_token), "websocket"};
  };
  struct Row {
    const char* name;
    ServerManagedInvite inv;
    std::optional<std::string> base, token;
    // An empty error marks a row that must succeed; otherwise want_base and want_token are not
    // looked at.
    std::string want_base, want_token, error;
  };
  // In the third row the trailing slash doesn't change the origin, so "acct" is chosen, yet the
  // base comes back with the slash as the invite wrote it. A relay token without any base still
  // fails: there is nowhere to connect.
  const Row rows[] = {
      {"no relay named", invite(std::nullopt, std::nullopt), base, token, *base, "acct", ""},
      {"relay with its token", invite("https://relay.example.com", "rt"), base, token, "https://relay.example.com", "rt",
       ""},
      {"same origin, no relay token", invite("https://api.example.com/", std::nullopt), base, token,
       "https://api.example.com/", "acct", ""},
      {"other origin, no relay token", invite("https://relay.example.com", std::nullopt), base, token, "", "",
       "vurn relay link missing relay ticket"},
      {"no relay, no base", invite(std::nullopt, "rt"), std::nullopt, token, "", "",
       "vurn relay link missing relay base"},
      {"no relay token, no account token", invite(std::nullopt, std::nullopt), base, std::nullopt, "", "",
       "vurn relay link missing relay ticket"},
  };
  for (const auto& row : rows) {
    auto r = relay_for_invite(row.inv, row.base, row.token);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.name << ": " << r.error();
      EXPECT_EQ(r->base, row.want_base) << row.name;
      EXPECT_EQ(r->token, row.want_token) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.error) << row.name;
    }
  }
}

}  // namespace
