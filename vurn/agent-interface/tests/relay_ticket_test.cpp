// The reader of the cloud's managed relay ticket answers.
#include <gtest/gtest.h>

#include "relay_ticket.hpp"

namespace {

using namespace vurn_agent_ffi::cloudflare;

TEST(RelayTicketReply, Table) {
  struct Row {
    long status;
    std::string body;
    // nullopt marks a row that must fail; only then is the error prefix compared.
    std::optional<RelayTicketAnswer> answer;
    std::string error;  // a prefix
  };
  // The 204 row shows that a body is parsed on success codes other than 200, with unknown keys
  // ignored. 404, 405 and 503 mean no managed relay whatever the body holds, while 302, 401 and
  // 500 are errors. A token of the wrong type or an empty one counts as missing.
  const Row rows[] = {
      {200, R"({"relay_base":"https://r","relay_auth_token":"t"})", ManagedRelayTicket{"https://r", "t"}, ""},
      {204, R"({"relay_base":"https://r","relay_auth_token":"t","x":1})", ManagedRelayTicket{"https://r", "t"}, ""},
      {404, "", NoManagedRelay{}, ""},
      {405, "garbage", NoManagedRelay{}, ""},
      {503, "", NoManagedRelay{}, ""},
      {500, "", std::nullopt, "relay-ticket: HTTP 500 Internal Server Error"},
      {401, "", std::nullopt, "relay-ticket: HTTP 401 Unauthorized"},
      {302, "", std::nullopt, "relay-ticket: HTTP 302 Found"},
      {200, R"({"relay_base":"","relay_auth_token":"t"})", std::nullopt, "relay-ticket missing relay_base"},
      {200, R"({"relay_auth_token":"t"})", std::nullopt, "relay-ticket missing relay_base"},
      {200, R"({"relay_base":"https://r","relay_auth_token":5})", std::nullopt, "relay-ticket missing token"},
      {200, R"({"relay_base":"https://r","relay_auth_token":""})", std::nullopt, "relay-ticket missing token"},
      {200, R"([1,2])", std::nullopt, "relay-ticket missing relay_base"},
      {200, "{", std::nullopt, "[json.exception.parse_error"},
  };
  for (const auto& row : rows) {
    auto r = read_relay_ticket_reply(row.status, row.body);
    if (row.answer) {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on a
      // success.
      ASSERT_TRUE(r) << row.status << " " << row.body << ": " << r.error();
      EXPECT_EQ(*r, *row.answer);
    } else {
      ASSERT_FALSE(r) << row.status << " " << row.body;
      // A prefix is enough because the JSON parser appends its own details to the message.
      EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    }
  }
}

}  // namespace
