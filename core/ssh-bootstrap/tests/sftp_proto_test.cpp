// The SFTP version 3 wire format: request bytes and the reply decoder.
#include <gtest/gtest.h>

#include "ssh_bootstrap/sftp_proto.hpp"

using namespace ssh_bootstrap::sftp::proto;

namespace {

std::vector<uint8_t> proto_bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// A reply body (type and fields) as a server would frame it, without the length prefix.
std::vector<uint8_t> proto_reply(uint8_t type, std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out{type};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> u32be(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
std::vector<uint8_t> sstr(std::string_view s) {
  auto out = u32be(static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace

TEST(SftpProtoTest, RequestBytes) {
  EXPECT_EQ(init_packet(3), proto_bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));
  // OPEN with READ and no attributes.
  EXPECT_EQ(open_packet(7, "/a", kFxfRead), proto_bytes({0, 0, 0, 19, 3, 0, 0, 0, 7, 0, 0, 0, 2, '/', 'a', 0, 0, 0, 1,
                                                         0, 0, 0, 0}));
  EXPECT_EQ(open_packet(1, "f", kFxfWrite | kFxfCreat | kFxfTrunc)[17], 0x1A);
  EXPECT_EQ(read_packet(2, "h", 0x100000000ull, 32768),
            proto_bytes({0, 0, 0, 22, 5, 0, 0, 0, 2, 0, 0, 0, 1, 'h', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0}));
  // The length of a WRITE counts the data that follows the header.
  auto w = write_header(3, "h", 4, 2);
  EXPECT_EQ(w, proto_bytes({0, 0, 0, 24, 6, 0, 0, 0, 3, 0, 0, 0, 1, 'h', 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2}));
  EXPECT_EQ(mkdir_packet(4, "d"), proto_bytes({0, 0, 0, 14, 14, 0, 0, 0, 4, 0, 0, 0, 1, 'd', 0, 0, 0, 0}));
  EXPECT_EQ(rename_packet(5, "a", "b"), proto_bytes({0, 0, 0, 15, 18, 0, 0, 0, 5, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'}));
  EXPECT_EQ(path_packet(kRmdir, 6, "x")[4], kRmdir);
}

TEST(SftpProtoTest, RepliesDecode) {
  auto st = decode_reply(proto_reply(kStatus, {u32be(9), u32be(2), sstr("No such file"), sstr("")}));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (Reply{9, Status{2, "No such file"}}));
  EXPECT_EQ(status_text(std::get<Status>(st->body)), "No such file (SFTP status 2)");
  EXPECT_EQ(status_text(Status{3, ""}), "permission denied (SFTP status 3)");
  auto bare = decode_reply(proto_reply(kStatus, {u32be(1), u32be(1)}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<Status>(bare->body).code, kEof);

  const auto packet = proto_reply(kData, {u32be(4), sstr("abc")});
  auto data = decode_reply(packet);  // the data stays inside the packet
  ASSERT_TRUE(data);
  EXPECT_EQ(data->id, 4u);
  EXPECT_EQ(std::string(std::get<Data>(data->body).bytes.begin(), std::get<Data>(data->body).bytes.end()), "abc");

  // NAME: a directory with permissions, a file with size only, one with extended pairs.
  std::vector<uint8_t> attrs_dir = u32be(kAttrPermissions | kAttrUidGid);
  for (auto v : {u32be(0), u32be(0), u32be(040755)}) attrs_dir.insert(attrs_dir.end(), v.begin(), v.end());
  std::vector<uint8_t> attrs_file = u32be(kAttrSize);
  for (auto v : {u32be(0), u32be(12)}) attrs_file.insert(attrs_file.end(), v.begin(), v.end());
  std::vector<uint8_t> attrs_ext = u32be(kAttrExtended | kAttrAcModTime);
  for (auto v : {u32be(1), u32be(2), u32be(1), sstr("k"), sstr("v")}) attrs_ext.insert(attrs_ext.end(), v.begin(), v.end());
  auto names = decode_reply(proto_reply(kName, {u32be(5), u32be(3), sstr("docs"), sstr("drwx"), attrs_dir, sstr("a"),
                                                sstr(""), attrs_file, sstr("x"), sstr(""), attrs_ext}));
  ASSERT_TRUE(names) << names.error();
  const auto& e = std::get<Names>(names->body).entries;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (NameEntry{"docs", Attrs{std::nullopt, 040755}}));
  EXPECT_EQ(e[1], (NameEntry{"a", Attrs{12, std::nullopt}}));
  EXPECT_EQ(e[2], (NameEntry{"x", Attrs{}}));

  auto version = decode_reply(proto_reply(kVersion, {u32be(3), sstr("limits@openssh.com"), sstr("1")}));
  ASSERT_TRUE(version);
  EXPECT_EQ(std::get<Version>(version->body).version, 3u);
  EXPECT_EQ(std::get<Version>(version->body).extensions.size(), 1u);
}

TEST(SftpProtoTest, BrokenRepliesAreErrors) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      proto_reply(kStatus, {u32be(1)}),                                // no code
      proto_reply(kStatus, {u32be(1), u32be(0), sstr("m")}),          // message without language
      proto_reply(kHandle, {u32be(1), u32be(100), {'x'}}),            // string longer than the packet
      proto_reply(kData, {u32be(1), sstr("ab"), {0}}),                // trailing byte
      proto_reply(kName, {u32be(1), u32be(0x7fffffff)}),              // count no packet can hold
      proto_reply(kAttrs, {u32be(1), u32be(kAttrSize), u32be(0)}),    // size cut short
      proto_reply(kAttrs, {u32be(1), u32be(kAttrExtended), u32be(1000000)}),
      proto_reply(77, {u32be(1)}),                                     // unknown type
      proto_reply(kVersion, {u32be(3), sstr("name-without-data")}),
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_reply(b)) << b.size();
}
