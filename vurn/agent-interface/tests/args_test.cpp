/*
 * Pins down how text arguments become typed values: UTF-8 strings, socket and relay addresses,
 * allowlist lines and display lists. The address tests walk a table and look at the parsed parts
 * only for rows that should succeed. The address parsers refuse malformed text outright, while the
 * display list reader refuses only text that is not JSON.
 */
#include "args.hpp"

#include <gtest/gtest.h>

namespace vurn_agent_ffi {
namespace {

TEST(Args, TextArgumentsMustBeUtf8) {
  EXPECT_FALSE(c_text(nullptr));
  // The bytes FF and FE never occur in UTF-8.
  EXPECT_FALSE(c_text("\xff\xfe"));
  EXPECT_EQ(c_text(""), std::optional<std::string>(""));
  EXPECT_EQ(c_text("h\xc3\xa9"), std::optional<std::string>("h\xc3\xa9"));
}

// Only literal IP addresses pass, so localhost is refused. IPv6 needs brackets, since the port in
// ::1:80 could not be told from the address. Port 0 is allowed, 65536 is one past the largest, and
// a sign is refused.
TEST(Args, SocketAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0:4859", true, "0.0.0.0", 4859},
                                         {"127.0.0.1:0", true, "127.0.0.1", 0},
                                         {"[::1]:7000", true, "::1", 7000},
                                         {"localhost:4859", false, "", 0},
                                         {"127.0.0.1", false, "", 0},
                                         {"127.0.0.1:65536", false, "", 0},
                                         {"127.0.0.1:+80", false, "", 0},
                                         {"::1:80", false, "", 0},
                                         {"[::1]", false, "", 0}}) {
    auto r = parse_socket_addr(c.text);
    // ASSERT rather than EXPECT, because the row's result is dereferenced next.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->ip, c.ip);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// Unlike socket addresses, host names pass and a plus sign before the port is accepted, though not
// without digits after it. Brackets are stripped from the host.
TEST(Args, RelayAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{"[::1]:7000", true, "::1", 7000},
                                         {"relay.example:443", true, "relay.example", 443},
                                         {"host:+7000", true, "host", 7000},
                                         {"relay.example:99999", false, "", 0},
                                         {":7000", false, "", 0},
                                         {"host:", false, "", 0},
                                         {"host:-1", false, "", 0},
                                         {"host:+", false, "", 0},
                                         {"[]:80", false, "", 0}}) {
    auto r = parse_relay_addr(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(Args, AllowlistLines) {
  EXPECT_TRUE(allowlist_lines(" \n\t\n\r\n  ").empty());
  // The carriage return of a CRLF line end is trimmed along with other white space, so it does not
  // end up in the entry.
  EXPECT_EQ(allowlist_lines("10.0.0.0/8\r\n192.168.1.5"), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
  EXPECT_EQ(allowlist_lines("  ::1  \n\n"), (std::vector<std::string>{"::1"}));
}

TEST(Args, DisplayListReadingRules) {
  auto r = parse_display_list(
      R"({"displays":[{"id":1,"name":"A","width":1920,"height":1080},{"id":-1,"name":5}],"active":1})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->displays.size(), 2u);
  EXPECT_EQ(r->displays[0], (vurn_proto::DisplayInfo{1, "A", 1920, 1080}));
  // A negative id and missing sizes are read as 0 instead of failing the whole list.
  EXPECT_EQ(r->displays[1], (vurn_proto::DisplayInfo{0, "", 0, 0}));
  EXPECT_EQ(r->active, 1u);

  // 4294967297 is 2^32 + 1, so it wraps to 1, while the fractional width becomes 0. The bare 7
  // still takes up a place in the list, as a display with id 0.
  auto big = parse_display_list(R"({"displays":[{"id":4294967297,"width":2.5},7],"active":"x"})");
  ASSERT_TRUE(big);
  ASSERT_EQ(big->displays.size(), 2u);
  EXPECT_EQ(big->displays[0].id, 1u);  // modulo 2^32
  EXPECT_EQ(big->displays[0].width, 0u);
  EXPECT_EQ(big->displays[1], (vurn_proto::DisplayInfo{0, "", 0, 0}));
  EXPECT_EQ(big->active, 0u);

  // Valid JSON of another shape gives an empty list; only text that does not parse gives no value.
  auto not_object = parse_display_list("[1,2]");
  ASSERT_TRUE(not_object);
  EXPECT_TRUE(not_object->displays.empty());
  EXPECT_FALSE(parse_display_list("{not json"));
}

}  // namespace
}  // namespace vurn_agent_ffi
