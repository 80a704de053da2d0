// The SFTP functions of the C interface against OpenSSH's sftp-server, on real files of
// the test user's home directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "brolvane.h"
#include "sshd_fixture.hpp"

using sshd_fixture::Environment;
namespace fs = std::filesystem;

namespace {

// Runs the C functions for SFTP over real SSH sessions and checks their results against the local
// filesystem. The sftp_take overloads copy a C result into an owning C++ value and free its
// buffers at once, so a test can compare values without tracking pointers. The fixture opens a
// password session and makes a folder for the test, and files created there are handed to the test
// user before the server touches them. Two further tests open their own sessions, one for the
// outcomes of opening and one for injected failures. The error codes checked are 0 for success, 1
// for a null argument, 2 for an unknown auth kind, 4 for a failed request and 7 for a timeout.
struct SftpOutcome {
  int32_t code;
  std::optional<std::string> message;
};

// Takes ownership of the result: the message is copied before it is freed, so r's pointer must not
// be used afterwards. A null message becomes nullopt, which keeps it apart from an empty one.
SftpOutcome sftp_take(BrolvaneSftpStatusResult r) {
  SftpOutcome o{r.error_code, std::nullopt};
  if (r.error_message) o.message = r.error_message;
  brolvane_free_string(r.error_message);
  return o;
}

// json is set only when the call handed back a value, so comparing it with "[]" also fails if the
// listing itself failed.
struct SftpList {
  std::optional<std::string> json;
  int32_t code;
  std::optional<std::string> message;
};

// Both strings belong to the caller and are freed here, whichever of them is set.
SftpList sftp_take(BrolvaneSftpStringResult r) {
  SftpList l{std::nullopt, r.error_code, std::nullopt};
  if (r.value) l.json = r.value;
  if (r.error_message) l.message = r.error_message;
  brolvane_free_string(r.value);
  brolvane_free_string(r.error_message);
  return l;
}

// An empty read has bytes set to "", while a failed read has no bytes at all. The range tests rely
// on that difference.
struct SftpData {
  std::optional<std::string> bytes;
  int32_t code;
  std::optional<std::string> message;
};

// Copies by length rather than up to a terminator, so zero bytes in the file's content survive.
SftpData sftp_take(BrolvaneSftpDataResult r) {
  SftpData d{std::nullopt, r.error_code, std::nullopt};
  if (r.data) d.bytes = std::string(reinterpret_cast<char*>(r.data), r.len);
  if (r.error_message) d.message = r.error_message;
  // Success must come with a buffer even when it holds no bytes. Otherwise bytes would stay unset,
  // and tests that dereference it after checking the code would have nothing to read.
  if (r.error_code == 0) {
    EXPECT_NE(r.data, nullptr);
  }
  // The buffer goes back with the length it came with, and only after the copy above.
  brolvane_sftp_free_data(r.data, r.len);
  brolvane_free_string(r.error_message);
  return d;
}

// Logs in with the password (auth kind 0) and no jump host; expected is the host key fingerprint
// to insist on, or null. The caller owns the result: the handle goes to brolvane_sftp_free and the
// message to brolvane_free_string.
BrolvaneHandleResult sftp_open_to(uint16_t port, const char* expected = nullptr, uint32_t timeout = 10) {
  auto& env = Environment::get();
  return brolvane_sftp_open("127.0.0.1", port, env.user->name.c_str(), 0, env.user->password.c_str(), nullptr,
                            nullptr, expected, timeout, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// One session and a fresh folder of the test user for each test.
class SftpCapi : public ::testing::Test {
 protected:
  // If the session can't be opened, the assertion ends SetUp before the folder is made. TearDown
  // still runs then, with a null session, which brolvane_sftp_free accepts.
  void SetUp() override {
    auto& env = Environment::get();
    auto r = sftp_open_to(env.target->port());
    ASSERT_EQ(r.error_code, 0) << (r.error_message ? r.error_message : "");
    sftp_ = static_cast<BrolvaneSftpHandle>(r.handle);
    // The test's own name keeps the folders of different tests apart. Removing it first clears
    // what an interrupted run may have left behind.
    dir_ = env.user->home / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    own(dir_);
  }
  void TearDown() override {
    brolvane_sftp_free(sftp_);
    fs::remove_all(dir_);
  }

  // Files the test makes belong to the test user, so that sftp-server may change them.
  static void own(const fs::path& p) {
    // The entry points into storage that a later lookup may overwrite, so it is used right away. A
    // failed assertion here returns from this helper only, and the calling test goes on.
    passwd* pw = ::getpwnam(Environment::get().user->name.c_str());
    ASSERT_NE(pw, nullptr);
    // lchown changes a symbolic link itself instead of the file it points to, which matters
    // because tests pass links here too.
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  // The temporary stream is closed at the end of its statement, so the content is on disk before
  // the owner changes and before the server can read it. An existing file is replaced.
  fs::path file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    own(p);
    return p;
  }
  // The server runs on this machine, so the absolute local path is also the remote one.
  std::string remote(const std::string& name) const { return (dir_ / name).string(); }
  // A file that can't be opened reads as "", so a test expecting an empty file has to check
  // separately that it exists.
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The temporary path string lives until the call returns, which is as long as its c_str() is
  // needed.
  SftpData read(const std::string& name, uint64_t offset, uint64_t length) {
    return sftp_take(brolvane_sftp_read_range(sftp_, remote(name).c_str(), offset, length));
  }
  // With empty data the pointer handed over is still not null, so this differs from the NULL data
  // case, which a test has to call directly.
  SftpOutcome write(const std::string& name, uint64_t offset, const std::string& data, bool truncate) {
    return sftp_take(brolvane_sftp_write(sftp_, remote(name).c_str(), offset,
                                         reinterpret_cast<const uint8_t*>(data.data()), data.size(), truncate));
  }

  // Owned by the fixture: opened in SetUp and freed in TearDown, so tests must not free it.
  BrolvaneSftpHandle sftp_ = nullptr;
  fs::path dir_;
};

TEST_F(SftpCapi, ListingOrderEscapesAndTheDisk) {
  // A fresh folder gives an empty array, which also shows that the entries "." and ".." are left
  // out.
  EXPECT_EQ(sftp_take(brolvane_sftp_list(sftp_, dir_.c_str())).json, "[]");
  // The content is 12 bytes long, which is the size expected in the JSON below. The names mix
  // case, a leading dot, a quote, a newline and a control character to exercise both the order and
  // the escaping.
  for (const char* name : {"b.txt", "a.txt", "B.md", ".profile", "q\"uote", "line\nfeed", "ctl\x01", "readme"})
    file(name, "0123456789AB");
  for (const char* name : {"Apps", "Zeta", "docs"}) {
    fs::create_directory(dir_ / name);
    own(dir_ / name);
  }
  // The relative target resolves next to the link, so it points to the docs folder made above.
  fs::create_directory_symlink("docs", dir_ / "link-to-docs");
  own(dir_ / "link-to-docs");
  auto l = sftp_take(brolvane_sftp_list(sftp_, dir_.c_str()));
  ASSERT_EQ(l.code, 0) << l.message.value_or("");
  ASSERT_TRUE(l.json);
  // Directories first; then lower-cased names byte by byte; escapes as JSON writes them.
  EXPECT_NE(l.json->find(R"({"is_dir":false,"name":"q\"uote","size":12})"), std::string::npos) << *l.json;
  EXPECT_NE(l.json->find(R"({"is_dir":false,"name":"line\nfeed","size":12})"), std::string::npos);
  EXPECT_NE(l.json->find(R"({"is_dir":false,"name":"ctl\u0001","size":12})"), std::string::npos);
  // The searches above pin the exact spelling, key order and spacing of an entry. Parsing is for
  // the order of the array and for all the sizes.
  auto j = nlohmann::json::parse(*l.json);
  std::vector<std::string> names;
  std::map<std::string, std::pair<bool, uint64_t>> listed;
  for (const auto& e : j) {
    names.push_back(e["name"]);
    listed[e["name"]] = {e["is_dir"], e["size"]};
  }
  // "docs" comes before "Zeta" because z is compared in lower case, and "B.md" before "b.txt"
  // because m sorts before t. The link stands among the files, after "line\nfeed", since e sorts
  // before k.
  EXPECT_EQ(names, (std::vector<std::string>{"Apps", "docs", "Zeta", ".profile", "a.txt", "B.md", "b.txt", "ctl\x01",
                                             "line\nfeed", "link-to-docs", "q\"uote", "readme"}));
  // The same as the disk (lstat: a link to a directory is no directory).
  std::map<std::string, std::pair<bool, uint64_t>> disk;
  for (const auto& e : fs::directory_iterator(dir_)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // For the link, lstat gives the length of its target text, 4 for "docs", so the listing must
    // not follow links for sizes either.
    disk[e.path().filename().string()] = {S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
  }
  EXPECT_EQ(listed, disk);

  auto missing = sftp_take(brolvane_sftp_list(sftp_, remote("nope").c_str()));
  EXPECT_EQ(missing.code, 4);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The server's own wording after the prefix is left open.
  EXPECT_EQ(missing.message->rfind("exec failed: sftp readdir: ", 0), 0u) << *missing.message;
}

TEST_F(SftpCapi, StatAndReadRanges) {
  file("ten", "0123456789");
  fs::create_symlink("ten", dir_ / "link");
  own(dir_ / "link");
  // Unlike the listing, stat follows the link: it reports the 10 bytes of "ten", not the 3 of the
  // link's target text.
  auto st = brolvane_sftp_stat(sftp_, remote("link").c_str());
  EXPECT_EQ(st.error_code, 0);
  EXPECT_EQ(st.size, 10u);
  // A range is cut at the end of the file, so 100 bytes from offset 8 give "89". Starting at the
  // end (10) or beyond it (50) is a success with no bytes, not an error.
  const struct {
    uint64_t offset, length;
    std::string want;
  } cases[] = {{0, 100, "0123456789"}, {0, 0, ""}, {4, 2, "45"}, {8, 100, "89"}, {10, 5, ""}, {50, 5, ""}};
  for (const auto& c : cases) {
    auto d = read("ten", c.offset, c.length);
    EXPECT_EQ(d.code, 0) << d.message.value_or("");
    EXPECT_EQ(d.bytes, c.want) << c.offset << "+" << c.length;
  }
  // A huge length is no allocation: the buffer grows as bytes arrive.
  EXPECT_EQ(read("ten", 3, UINT64_MAX).bytes, "3456789");
  // Asking for zero bytes still opens the file, so a missing one is reported for length 0 as well
  // as for 5.
  for (uint64_t len : {uint64_t{0}, uint64_t{5}}) {
    auto d = read("missing", 0, len);
    EXPECT_EQ(d.code, 4);
    EXPECT_FALSE(d.bytes);
    EXPECT_EQ(d.message->rfind("exec failed: sftp open: ", 0), 0u) << *d.message;
  }
  // No sftp_take overload covers the stat result, so its message is freed by hand below.
  auto missing_stat = brolvane_sftp_stat(sftp_, remote("missing").c_str());
  EXPECT_EQ(missing_stat.error_code, 4);
  EXPECT_EQ(missing_stat.size, 0u);
  EXPECT_EQ(std::string(missing_stat.error_message).rfind("exec failed: sftp stat: ", 0), 0u);
  brolvane_free_string(missing_stat.error_message);
}

TEST_F(SftpCapi, WritesWithAndWithoutTruncation) {
  file("ten", "0123456789");
  // Without truncation only the two bytes at offsets 4 and 5 change.
  EXPECT_EQ(write("ten", 4, "ab", false).code, 0);
  EXPECT_EQ(content(dir_ / "ten"), "0123ab6789");
  // Truncation comes before the write: the file is empty when "ab" lands at offset 4, so the four
  // bytes before it read as zeros and the old tail is gone.
  EXPECT_EQ(write("ten", 4, "ab", true).code, 0);
  EXPECT_EQ(content(dir_ / "ten"), std::string("\0\0\0\0ab", 6));

  file("keep", "kept");
  // An empty write without truncation leaves an existing file alone, but still creates a missing
  // one, as the next case shows.
  EXPECT_EQ(write("keep", 0, "", false).code, 0);
  EXPECT_EQ(content(dir_ / "keep"), "kept");
  EXPECT_EQ(write("created", 0, "", false).code, 0);
  EXPECT_TRUE(fs::exists(dir_ / "created"));
  EXPECT_EQ(fs::file_size(dir_ / "created"), 0u);
  // NULL data with a length: no bytes, but the flags still apply.
  EXPECT_EQ(sftp_take(brolvane_sftp_write(sftp_, remote("keep").c_str(), 0, nullptr, 5, true)).code, 0);
  EXPECT_EQ(fs::file_size(dir_ / "keep"), 0u);

  // Opening for writing creates a file but not its parent folder, so the failure comes from the
  // open, not from the write.
  auto denied = write("no-such-dir/x", 0, "x", true);
  EXPECT_EQ(denied.code, 4);
  EXPECT_EQ(denied.message->rfind("exec failed: sftp open(w): ", 0), 0u) << *denied.message;
}

TEST_F(SftpCapi, FiveMebibytesBothWays) {
  std::string data(5u << 20, '\0');
  // The fixed seed gives the same bytes on each run, and varied bytes make a lost or misplaced
  // block show up in the comparison.
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  ASSERT_EQ(write("big", 0, data, true).code, 0);
  EXPECT_EQ(content(dir_ / "big"), data);
  auto back = read("big", 0, data.size());
  ASSERT_EQ(back.code, 0) << back.message.value_or("");
  EXPECT_TRUE(back.bytes == data);
  // The browser's pattern: 32 KiB per call.
  std::string pieces;
  // 5 MiB is exactly 160 blocks of 32768 bytes, so no call here is cut short.
  for (uint64_t off = 0; off < data.size(); off += 32768) pieces += *read("big", off, 32768).bytes;
  EXPECT_TRUE(pieces == data);
}

// Files written part by part, several at once, and read back block by block from the
// start (the blocks asked for ahead), with reads that leave the order in between.
TEST_F(SftpCapi, PartsInOrderAndReadsAhead) {
  // a is 96 full parts of 32768 bytes. b is 1053040 bytes, which makes 32 full parts and a last
  // one of 4464, so a short final part is covered too.
  std::string a(3u << 20, '\0'), b((1u << 20) + 4464, '\0');
  std::mt19937 rng(11);
  for (auto& c : a) c = static_cast<char>(rng());
  for (auto& c : b) c = static_cast<char>(rng());
  // Offset 0 asks for truncation, and last marks the end of the file. off must not exceed the
  // data's size, or the unsigned subtraction below would wrap.
  auto part = [&](const std::string& name, const std::string& data, uint64_t off, bool last) {
    const uint64_t n = std::min<uint64_t>(32768, data.size() - off);
    return sftp_take(brolvane_sftp_write_part(sftp_, remote(name).c_str(), off,
                                              reinterpret_cast<const uint8_t*>(data.data()) + off, n, off == 0, last));
  };
  // The two files' parts interleave; only the last part of each waits for the others.
  for (uint64_t off = 0; off < a.size(); off += 32768) {
    EXPECT_EQ(part("a", a, off, off + 32768 >= a.size()).code, 0);
    // b runs out long before a, so its last part is sent while a is still being written. The check
    // also keeps part from being called past b's end.
    if (off < b.size()) { EXPECT_EQ(part("b", b, off, off + 32768 >= b.size()).code, 0); }
  }
  // Comparing with the disk is valid only now, once the last part of each file has returned.
  EXPECT_TRUE(content(dir_ / "a") == a);
  EXPECT_TRUE(content(dir_ / "b") == b);
  // Starting a file again waits for what it had in flight, then truncates.
  EXPECT_EQ(part("a", a, 0, false).code, 0);
  EXPECT_EQ(part("a", a, 32768, false).code, 0);
  // The two parts before this one were not marked last. If one of them landed after the
  // truncation, the file would be longer than "xy".
  EXPECT_EQ(sftp_take(brolvane_sftp_write_part(sftp_, remote("a").c_str(), 0,
                                               reinterpret_cast<const uint8_t*>("xy"), 2, true, true)).code, 0);
  EXPECT_EQ(content(dir_ / "a"), "xy");

  // Block by block from the start; a read elsewhere in between starts a new pass.
  std::string pieces;
  for (uint64_t off = 0; off < b.size(); off += 32768) {
    pieces += *read("b", off, std::min<uint64_t>(32768, b.size() - off)).bytes;
    // This jumps back after the third block, and the loop then goes on at 98304, so the order is
    // broken twice without losing or repeating bytes.
    if (off == 65536) { EXPECT_EQ(read("b", 5, 3).bytes, b.substr(5, 3)); }
  }
  EXPECT_TRUE(pieces == b);
  // Shorter reads than the blocks asked for ahead, past the end, and the file changed
  // by a write between two passes.
  pieces.clear();
  // The loop runs beyond the end on purpose: the read at 1053000 gives the last 40 bytes, and
  // those at 1054000 and 1055000 give none.
  for (uint64_t off = 0; off < b.size() + 2000; off += 1000) {
    auto d = read("b", off, 1000);
    ASSERT_EQ(d.code, 0) << d.message.value_or("");
    pieces += *d.bytes;
  }
  EXPECT_TRUE(pieces == b);
  // Past the end they met, further on: nothing.
  EXPECT_EQ(read("b", b.size() + 50000, 1000).bytes, "");
  // Blocks read ahead during the pass above must not outlive this write, or the next read would
  // return the old start of the file.
  EXPECT_EQ(write("b", 0, "changed", false).code, 0);
  EXPECT_EQ(read("b", 0, 7).bytes, "changed");
}

TEST_F(SftpCapi, DirectoriesRemoveAndRename) {
  EXPECT_EQ(sftp_take(brolvane_sftp_mkdir(sftp_, remote("sub").c_str())).code, 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  // Making a folder that exists is an error, not a silent success.
  auto again = sftp_take(brolvane_sftp_mkdir(sftp_, remote("sub").c_str()));
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.message->rfind("exec failed: sftp mkdir: ", 0), 0u);
  file("f", "x");
  // The kind given decides the request; a wrong kind fails with the server's status.
  auto as_dir = sftp_take(brolvane_sftp_remove(sftp_, remote("f").c_str(), true));
  EXPECT_EQ(as_dir.code, 4);
  EXPECT_EQ(as_dir.message->rfind("exec failed: sftp remove: ", 0), 0u);
  // The folder must survive this attempt, since it is removed with the right kind further down.
  EXPECT_EQ(sftp_take(brolvane_sftp_remove(sftp_, remote("sub").c_str(), false)).code, 4);
  EXPECT_EQ(sftp_take(brolvane_sftp_rename(sftp_, remote("f").c_str(), remote("g").c_str())).code, 0);
  EXPECT_EQ(content(dir_ / "g"), "x");
  // f has already become g, so the source no longer exists.
  auto gone = sftp_take(brolvane_sftp_rename(sftp_, remote("f").c_str(), remote("h").c_str()));
  EXPECT_EQ(gone.code, 4);
  EXPECT_EQ(gone.message->rfind("exec failed: sftp rename: ", 0), 0u);
  EXPECT_EQ(sftp_take(brolvane_sftp_remove(sftp_, remote("g").c_str(), false)).code, 0);
  EXPECT_EQ(sftp_take(brolvane_sftp_remove(sftp_, remote("sub").c_str(), true)).code, 0);
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  // The empty listing also shows that the failed requests left nothing behind, such as an "h".
  EXPECT_EQ(sftp_take(brolvane_sftp_list(sftp_, dir_.c_str())).json, "[]");
}

TEST_F(SftpCapi, NullArguments) {
  const SftpOutcome null{1, "null session or path"};
  auto is_null = [&](const SftpOutcome& o) { return o.code == null.code && o.message == null.message; };
  EXPECT_TRUE(is_null(sftp_take(brolvane_sftp_rename(sftp_, remote("a").c_str(), nullptr))));
  EXPECT_TRUE(is_null(sftp_take(brolvane_sftp_remove(nullptr, "x", false))));
  // The byte 0xFF can't occur in UTF-8, and such a path is reported just like a null one.
  EXPECT_TRUE(is_null(sftp_take(brolvane_sftp_write(sftp_, "\xff", 0, nullptr, 0, false))));
  EXPECT_EQ(sftp_take(brolvane_sftp_list(sftp_, nullptr)).message, "null session or path");
  EXPECT_EQ(sftp_take(brolvane_sftp_read_range(nullptr, "x", 0, 1)).code, 1);
  uint8_t byte = 0;
  // With length 0 the pointer must be left alone: it points to a local variable, which no
  // allocator could free. A null pointer with a length must be ignored as well.
  brolvane_sftp_free_data(&byte, 0);
  brolvane_sftp_free_data(nullptr, 8);
  brolvane_sftp_free(nullptr);
}

TEST(SftpOpenCapi, OpenOutcomes) {
  auto& env = Environment::get();
  const std::string user = env.user->name;
  // Each row spoils one argument. Kind 1 needs key material, so a null key gives code 1, while the
  // unknown kind 9 gives code 2. The last row has a valid kind for the target, so that the jump
  // host's kind is what gets rejected.
  struct {
    const char* host;
    const char* user;
    uint8_t kind;
    const char* jump;
    uint8_t jump_kind;
    int32_t code;
    const char* message;
  } cases[] = {{nullptr, "u", 0, nullptr, 0, 1, "null host"},
               {"h", nullptr, 0, nullptr, 0, 1, "null user"},
               {"h", "u", 1, nullptr, 0, 1, "null key material"},
               {"h", "u", 9, nullptr, 0, 2, "unknown auth kind"},
               {"h", "u", 0, "j", 9, 2, "unknown auth kind"}};
  for (const auto& c : cases) {
    auto r = brolvane_sftp_open(c.host, 1, c.user, c.kind, nullptr, nullptr, nullptr, nullptr, 5, c.jump, 1, nullptr,
                                c.jump_kind, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_STREQ(r.error_message, c.message);
    brolvane_free_string(r.error_message);
  }
  // A timeout of 0 expires at once; it does not mean waiting without a limit.
  auto zero = sftp_open_to(env.target->port(), nullptr, 0);
  EXPECT_EQ(zero.error_code, 7);
  EXPECT_STREQ(zero.error_message, "timeout");
  brolvane_free_string(zero.error_message);

  // A server without the subsystem.
  auto refused = sftp_open_to(env.jump_no_forwarding->port());
  EXPECT_EQ(refused.handle, nullptr);
  EXPECT_EQ(refused.error_code, 4);
  // Stops the test on a null message, since building a std::string from one is undefined.
  ASSERT_NE(refused.error_message, nullptr);
  EXPECT_EQ(std::string(refused.error_message).rfind("exec failed: sftp: ", 0), 0u) << refused.error_message;
  brolvane_free_string(refused.error_message);

  // Through a jump host, with a key on both legs.
  const auto& keys = env.user->keys;
  // The fingerprint after the first key belongs to the target, and the one at the end to the jump
  // host. Both hosts are checked, each against its own key.
  auto via = brolvane_sftp_open("localhost", env.target->port(), user.c_str(), 1, nullptr, keys.rsa.c_str(), nullptr,
                                env.target->keygen_fingerprint().c_str(), 10, "127.0.0.1", env.jump->port(),
                                user.c_str(), 1, nullptr, keys.ed25519.c_str(), nullptr,
                                env.jump->keygen_fingerprint().c_str());
  ASSERT_EQ(via.error_code, 0) << (via.error_message ? via.error_message : "");
  auto h = static_cast<BrolvaneSftpHandle>(via.handle);
  auto l = sftp_take(brolvane_sftp_list(h, env.user->home.c_str()));
  EXPECT_EQ(l.code, 0);
  // The contents of the home folder vary, so only the start of the array is checked.
  EXPECT_EQ(l.json->front(), '[');
  brolvane_sftp_free(h);
}

// A server whose answers to chosen writes and reads are failures: a failure is reported
// for the file it belongs to, by a later part of that file or by the read of that block,
// never as a whole file or a whole read.
TEST(SftpFaultsCapi, FailedPartsAndReadsAreReportedForTheirFile) {
  auto& env = Environment::get();
  const fs::path faults = env.dir / "sftp-faults";
  sshd_fixture::Sshd::Options o;
  o.user = env.user->name;
  o.authorized_keys = env.user->authorized_keys;
  o.sftp_subsystem = sshd_fixture::faulty_sftp_subsystem(faults);
  auto server = sshd_fixture::Sshd::start(env.dir / "faulty-sftp", o);
  const fs::path dir = env.user->home / "faults";
  fs::remove_all(dir);
  fs::create_directories(dir);
  passwd* pw = ::getpwnam(env.user->name.c_str());
  // The server writes as the test user, who must be able to create the upload targets in this
  // folder.
  ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  // 1 MiB makes 32 blocks of 32768 bytes, the last one starting at 1015808. The offsets in the
  // cases below are multiples of the block size, so each falls on the start of a block.
  std::string data(1u << 20, 'd');
  {
    std::ofstream(dir / "source", std::ios::binary) << data;
    ASSERT_EQ(::chown((dir / "source").c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  const uint64_t kBlock = 32768;
  const struct {
    const char* fault;
    bool upload;
    uint64_t failsAt;  // the block whose write or read fails
  } cases[] = {
      {"write 0", true, 0},                   // the first block
      {"write 327680", true, 327680},         // in the middle, reported by a later part
      {"write 1015808", true, 1015808},       // the last block
      {"read 524288", false, 524288},         // in the middle of a read from the start
      {"read 0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault is written before the session opens, and truncating the file leaves just one fault
    // for each case.
    std::ofstream(faults, std::ios::trunc) << c.fault << "\n";
    auto opened = sftp_open_to(server->port());
    ASSERT_EQ(opened.error_code, 0) << (opened.error_message ? opened.error_message : "");
    auto h = static_cast<BrolvaneSftpHandle>(opened.handle);
    if (c.upload) {
      const std::string target = (dir / "target").string();
      std::optional<SftpOutcome> failed;
      uint64_t failedAt = 0;
      // The loop stops at the first failure reported. If none is, failed stays empty and the
      // assertion below catches it.
      for (uint64_t off = 0; off < data.size() && !failed; off += kBlock) {
        auto r = sftp_take(brolvane_sftp_write_part(h, target.c_str(), off,
                                                    reinterpret_cast<const uint8_t*>(data.data()) + off, kBlock,
                                                    off == 0, off + kBlock >= data.size()));
        if (r.code != 0) {
          failed = r;
          failedAt = off;
        }
      }
      ASSERT_TRUE(failed) << "a file with a failed write was reported whole";
      EXPECT_EQ(failed->code, 4);
      EXPECT_EQ(failed->message->rfind("exec failed: sftp write: ", 0), 0u) << *failed->message;
      EXPECT_NE(failed->message->find("injected failure"), std::string::npos) << *failed->message;
      // A part may return before its write is answered, so the error can surface at a later offset
      // but not at an earlier one. For the last block no later part exists, so the last call
      // itself must report it.
      EXPECT_GE(failedAt, c.failsAt);
      // The next file is not blamed for it (written where no write fails).
      auto next = sftp_take(brolvane_sftp_write_part(h, (dir / "next").c_str(), 7,
                                                     reinterpret_cast<const uint8_t*>("ok"), 2, true, true));
      EXPECT_EQ(next.code, 0) << next.message.value_or("");
    } else {
      const std::string source = (dir / "source").string();
      std::string got;
      std::optional<SftpData> failed;
      for (uint64_t off = 0; off < data.size() && !failed; off += kBlock) {
        auto d = sftp_take(brolvane_sftp_read_range(h, source.c_str(), off, kBlock));
        if (d.code != 0) {
          failed = d;
          // A read has to fail at exactly its own block, even if that block was asked for ahead
          // while earlier ones were being returned.
          EXPECT_EQ(off, c.failsAt);
        } else {
          got += *d.bytes;
        }
      }
      ASSERT_TRUE(failed) << "a failed read was not reported";
      EXPECT_EQ(failed->message->rfind("exec failed: sftp read: ", 0), 0u) << *failed->message;
      // The blocks before the failure arrive complete and in order: 524288 bytes in one case and
      // none in the other.
      EXPECT_EQ(got, data.substr(0, c.failsAt));
      // A new pass from the start fails at the same block only.
      auto again = sftp_take(brolvane_sftp_read_range(h, source.c_str(), 0, kBlock));
      // The first block succeeds again when the fault lies at 524288, and fails again when it lies
      // at 0.
      EXPECT_EQ(again.code == 0, c.failsAt != 0);
    }
    // Each case has its own session, so no pending failure or block read ahead carries over to the
    // next.
    brolvane_sftp_free(h);
  }
  fs::remove_all(dir);
}
