// The support folder's files: the configuration's lenient coding, the request files, the
// status records and their freshness, whole-file writes and the folder check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/AgentConfig.hpp"
#include "helper/ControlFiles.hpp"

namespace {
namespace cf = control_files;
using namespace std::chrono_literals;

// The tests hand literal text or small files to the configuration and control-file code and
// compare what comes back with fixed expectations. Parsing tests work in memory, while those on
// loading, freshness and file modes make a FilesTempDir, write into it with cf::writeFileWhole and
// then read back or stat the result. Tables of rows keep the input beside its expected value and
// print it on a failure. The temporary folder goes when its object does, so files do not pass from
// one test to the next.
class FilesTempDir {
 public:
  FilesTempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string t = (std::filesystem::temp_directory_path() / "bvh-files-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~FilesTempDir() {
    // With an error code remove_all reports failure without throwing; an exception leaving the
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

mode_t modeOf(const std::string& path) {
  // Zeroed first, so a path that stat cannot find gives mode 0 and not leftover memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type but keeps setuid, setgid and sticky: a folder's 040700 becomes
  // 0700, while 042700 stays visible as 02700.
  return st.st_mode & 07777;
}

TEST(AgentConfigCoding, LenientKeysTakeTheirDefaults) {
  // A port given as text, relay not offered, a custom key of two spaces.
  auto c = AgentConfig::decode(R"({"port":"4860","offer_relay":false,"custom_key":"  "})");
  ASSERT_TRUE(c);
  AgentConfig expected;
  // The one field that differs from the defaults: the port in quotes is not converted to 4860, and
  // the key of spaces is empty once trimmed, which counts as unset.
  expected.offerRelay = false;
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(c->port, 4859);
  EXPECT_FALSE(c->customKey);
}

TEST(AgentConfigCoding, WhatLoadsAndWhatDoesNot) {
  struct Row {
    const char* json;
    bool loads;
  };
  // Loading depends on the top level being a JSON object. Inside one, null values and unknown keys
  // are tolerated; valid JSON of another kind is refused just like cut or empty text.
  const Row rows[] = {
      {"[1,2]", false}, {"\"text\"", false}, {"null", false}, {"{", false}, {"", false},
      {"{}", true},     {"{\"port\":null}", true}, {"{\"unknown\":[{}]}", true},
  };
  for (const auto& r : rows) EXPECT_EQ(AgentConfig::decode(r.json).has_value(), r.loads) << r.json;
}

TEST(AgentConfigCoding, FieldsAndTheirWrongTypes) {
  auto c = AgentConfig::decode(R"({
    "port": 5000.0, "advertise_host": " 10.0.0.5\n", "cloud_api_base": 7, "cloud_token": "\u00a0tok\u3000",
    "relay_addr": "r:1", "relay_fingerprint": "", "separate_key": 1, "allowlist": ["a", 2],
    "allow_control": false, "require_approval": true, "offer_direct": "no", "share_secret": "s"})");
  ASSERT_TRUE(c);
  // 5000.0 is a float in JSON but a whole number, so it is taken; 1.5 below is not.
  EXPECT_EQ(c->port, 5000);
  EXPECT_EQ(c->advertiseHost, "10.0.0.5");
  EXPECT_FALSE(c->cloudBase);
  EXPECT_EQ(c->cloudToken, "tok");  // Unicode spaces trimmed too
  EXPECT_EQ(c->relayAddr, "r:1");
  // An empty text reads as unset, the same as a missing key.
  EXPECT_FALSE(c->relayFingerprint);
  EXPECT_FALSE(c->separateKey);     // a number is no Boolean
  EXPECT_TRUE(c->allowlist.empty());  // one element of the wrong type empties the list
  EXPECT_FALSE(c->allowControl);
  EXPECT_TRUE(c->requireApproval);
  // The text "no" is not a Boolean, so the default true stays; it must not be read as false.
  EXPECT_TRUE(c->offerDirect);
  EXPECT_EQ(c->shareSecret, "s");
  // -1 and 65536 lie just outside the 0 to 65535 of a port; the other two are not whole numbers.
  // None is clamped or wrapped.
  for (const char* port : {"-1", "65536", "1.5", "true"})
    EXPECT_EQ(AgentConfig::decode(std::string("{\"port\":") + port + "}")->port, 4859) << port;
  // Zero is a valid value here and must not be mistaken for a missing port.
  EXPECT_EQ(AgentConfig::decode(R"({"port":0})")->port, 0);
}

TEST(AgentConfigCoding, DefaultsEncodeWithTheirKeysOnlyAndEveryValueRoundTrips) {
  // ordered_json keeps the order in which the keys were written, where plain json would sort them
  // and hide a change of order.
  const auto defaults = nlohmann::ordered_json::parse(AgentConfig{}.encode());
  std::vector<std::string> keys;
  for (const auto& [k, v] : defaults.items()) keys.push_back(k);
  // Optional values that are unset leave no key at all, not a null.
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "separate_key", "allowlist", "allow_control", "require_approval",
                                            "offer_direct", "offer_relay"}));
  AgentConfig full;
  // Zero and not 4859: a field that encode() or decode() dropped would come back as its default
  // and be noticed only if the value here differs.
  full.port = 0;
  full.advertiseHost = "host.example";
  full.cloudBase = "https://cloud.example";
  full.cloudToken = "token \"quoted\"";
  full.relayAddr = "relay:443";
  full.relayFingerprint = "FP";
  full.relayWebsocketURL = "wss://relay.example";
  full.relaySharedSecret = "secret";
  full.separateKey = true;
  full.customKey = "key";
  full.allowlist = {"10.0.0.0/8", "ünïcode"};
  full.allowControl = false;
  full.requireApproval = true;
  full.offerDirect = false;
  full.offerRelay = false;
  full.shareSecret = "0123456789abcdef0123456789abcdef";
  // The untouched defaults make the trip too, which shows that unset optionals come back unset and
  // not as empty texts.
  for (const AgentConfig& c : {AgentConfig{}, full}) {
    auto back = AgentConfig::decode(c.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
}

TEST(AgentConfigCoding, LoadReadsAFileAndRefusesWhatIsNotThere) {
  FilesTempDir dir;
  EXPECT_FALSE(AgentConfig::load(dir.file("missing.json")));
  EXPECT_FALSE(AgentConfig::load(dir.str()));  // a folder
  ASSERT_TRUE(cf::writeFileWhole(dir.str(), "lockhelper.json", R"({"port":7000})"));
  auto c = AgentConfig::load(dir.file("lockhelper.json"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, 7000);
}

TEST(RequestFiles, OneCharacterIntents) {
  struct Row {
    std::optional<std::string> content;
    std::optional<bool> intent;
  };
  // The first character after trimming decides: "10" is true and "01" is false. An empty file is a
  // clear false, while a missing file or invalid UTF-8 gives no intent at all.
  const Row rows[] = {
      {std::nullopt, std::nullopt}, {"1", true},     {"0", false},   {"", false},
      {" \n1\n", true},             {"10", true},    {"yes", false}, {"\xff\xfe", std::nullopt},
      {"\u00a01", true},            {"01", false},
  };
  for (const auto& r : rows) EXPECT_EQ(cf::intentFrom(r.content), r.intent) << r.content.value_or("<missing>");
}

TEST(RequestFiles, DisconnectKeys) {
  struct Row {
    std::optional<std::string> content;
    uint64_t key;
  };
  // The whole trimmed text must be one number that fits 64 bits, and 0 stands for no key. One
  // above the maximum gives 0; it neither wraps nor saturates.
  const Row rows[] = {
      {"12", 12},           {" 12\n", 12}, {"", 0},  {std::nullopt, 0},           {"garbage", 0},
      {"12x", 0},           {"-5", 0},     {"+7", 7}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},         {"\xc3", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(cf::disconnectKeyFrom(r.content), r.key) << r.content.value_or("<missing>");
}

TEST(RequestFiles, ApprovedKeys) {
  struct Row {
    std::optional<std::string> content;
    std::vector<uint64_t> keys;
  };
  // Pieces are judged one by one, so "12, 34,,x" loses the empty piece and the x but keeps 12 and
  // 34. Order and duplicates are kept.
  const Row rows[] = {
      {"12, 34,,x", {12, 34}},
      {"12,34", {12, 34}},
      {"\t5\t,6 ", {5, 6}},
      {"7\n,8", {8}},  // line ends are not trimmed
      {"", {}},
      {std::nullopt, {}},
      {",,,", {}},
      {"1,1", {1, 1}},
      {"\xff", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(cf::approvedKeysFrom(r.content), r.keys) << r.content.value_or("<missing>");
}

TEST(StatusRecords, ListeningWithoutViewers) {
  cf::ListeningStatus s;
  s.host = "10.0.0.2";
  s.port = 4859;
  s.pairing = "vurnpair:1:10.0.0.2:4859:FP:T";
  // Set on purpose while connected stays false: the flag decides, so the name must not reach the
  // record.
  s.viewers = {{5, "ignored while nobody is connected"}};
  const auto o = nlohmann::json::parse(cf::listeningRecord(s, "abc.20240101-000000"));
  EXPECT_EQ(o["state"], "listening");
  EXPECT_EQ(o["connected"], false);
  EXPECT_EQ(o["viewer"], "");
  EXPECT_EQ(o["viewers"], nlohmann::json::array());
  EXPECT_EQ(o["relay_pairing"], "");
  EXPECT_EQ(o["instance"], "aqua");
  EXPECT_EQ(o["locked"], false);
  EXPECT_EQ(o["build"], "abc.20240101-000000");
  EXPECT_EQ(o["port"], 4859);
}

TEST(StatusRecords, ListeningWithViewersInKeyOrderAndTheFirstName) {
  cf::ListeningStatus s;
  s.connected = true;
  s.locked = true;
  // Given out of order, so that the sorted list 3, 5, 9 and the choice of Amy, who has the lowest
  // key, are really tested.
  s.viewers = {{9, "Zed"}, {3, "Amy"}, {5, "Bob"}};
  const auto o = nlohmann::json::parse(cf::listeningRecord(s, "b"));
  EXPECT_EQ(o["viewer"], "Amy");
  EXPECT_EQ(o["viewers"], nlohmann::json::parse(R"([{"key":3,"name":"Amy"},{"key":5,"name":"Bob"},{"key":9,"name":"Zed"}])"));
  EXPECT_EQ(o["locked"], true);
  s.viewers.clear();
  // Connected with no known names still yields a non-empty viewer, so a reader can tell that
  // someone is there.
  EXPECT_EQ(nlohmann::json::parse(cf::listeningRecord(s, "b"))["viewer"], "viewer");
}

TEST(StatusRecords, ErrorAndIdle) {
  // Whole objects are compared, so a key too many fails as well as a missing one.
  EXPECT_EQ(nlohmann::json::parse(cf::errorRecord("core_failed", "boom", "b")),
            nlohmann::json::parse(R"({"state":"error","error_kind":"core_failed","error":"boom","build":"b"})"));
  EXPECT_EQ(nlohmann::json::parse(cf::idleRecord("b")), nlohmann::json::parse(R"({"state":"idle","build":"b"})"));
}

TEST(StatusRecords, TheApplicationsReading) {
  auto only = cf::readHelperStatus(R"({"state":"listening","connected":true})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->viewers, (std::map<uint64_t, std::string>{{0, "viewer"}}));
  EXPECT_TRUE(only->screenOK);
  EXPECT_TRUE(only->inputOK);
  EXPECT_EQ(only->state, "listening");
  EXPECT_FALSE(only->build);

  auto full = cf::readHelperStatus(R"({"state":" listening ","pairing":"  ","connection_key":"k",
      "screen_recording_ok":false,"input_ok":"no","connected":true,"viewer":"Fallback",
      "viewers":[{"key":7,"name":" Eve "},{"key":-1,"name":"neg"},{"key":"8","name":"text"},{"key":9,"name":""},
                 {"key":7,"name":"Eve again"},{"name":"keyless"},3,{"key":12.0,"name":"float"}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->state, "listening");
  EXPECT_FALSE(full->pairing);
  EXPECT_EQ(full->connectionKey, "k");
  EXPECT_FALSE(full->screenOK);
  EXPECT_TRUE(full->inputOK);  // not a Boolean
  // Entries with a negative or text key, no key, or an empty name are skipped, as is the bare 3.
  // The second entry for 7 replaces the first, and 12.0 counts as 12. Since entries remain,
  // "Fallback" is not used.
  EXPECT_EQ(full->viewers, (std::map<uint64_t, std::string>{{7, "Eve again"}, {12, "float"}}));

  // The only entry has no name and is dropped, which leaves the list empty and brings in the
  // trimmed "viewer" text under key 0.
  auto noEntries = cf::readHelperStatus(R"({"connected":true,"viewer":" Ann ","viewers":[{"key":1}]})");
  EXPECT_EQ(noEntries->viewers, (std::map<uint64_t, std::string>{{0, "Ann"}}));
  EXPECT_TRUE(cf::readHelperStatus(R"({"connected":false})")->viewers.empty());
  for (const char* bad : {"", "[]", "{", "\"x\"", "{\"state\":\"listening\""})
    EXPECT_FALSE(cf::readHelperStatus(bad)) << bad;
}

TEST(StatusRecords, SomeoneServingWhileTheListeningRecordIsFresh) {
  FilesTempDir dir;
  const std::string path = dir.file("lockhelper-status.json");
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(cf::someoneServing(path, now));
  ASSERT_TRUE(cf::writeFileWhole(dir.str(), "lockhelper-status.json", R"({"state":"listening"})"));
  EXPECT_TRUE(cf::someoneServing(path, std::chrono::system_clock::now()));
  // The time is an argument, so ageing needs no waiting: a record about 5 seconds old is still
  // fresh, one of 7 is not.
  EXPECT_TRUE(cf::someoneServing(path, std::chrono::system_clock::now() + 5s));
  EXPECT_FALSE(cf::someoneServing(path, std::chrono::system_clock::now() + 7s));
  // Just written, so its age cannot be the reason for the refusal: the state alone is.
  ASSERT_TRUE(cf::writeFileWhole(dir.str(), "lockhelper-status.json", R"({"state":"idle"})"));
  EXPECT_FALSE(cf::someoneServing(path, std::chrono::system_clock::now()));
  ASSERT_TRUE(cf::writeFileWhole(dir.str(), "lockhelper-status.json", R"(["listening"])"));
  EXPECT_FALSE(cf::someoneServing(path, std::chrono::system_clock::now()));
}

TEST(SupportFolderFiles, WholeWritesModesAndTheFolderCheck) {
  FilesTempDir dir;
  const std::string folder = dir.file("state/brol-vurn");
  ASSERT_TRUE(cf::writeFileWhole(folder, "approve.req", "1,2"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/approve.req"), 0600u);
  EXPECT_EQ(cf::readFile(folder + "/approve.req"), "1,2");
  // An empty write must replace the old three bytes, and reading it gives an empty text, which is
  // distinct from the no-value of an unreadable file.
  ASSERT_TRUE(cf::writeFileWhole(folder, "approve.req", ""));
  EXPECT_EQ(cf::readFile(folder + "/approve.req"), "");
  ASSERT_TRUE(cf::writeFileWhole(dir.file("units"), "x.service", "[Unit]\n", 0644, /*privateFolder=*/false));
  EXPECT_EQ(modeOf(dir.file("units/x.service")), 0644u);
  // Pins only that a folder not asked to be private is not narrowed to 0700; its exact mode is
  // left open.
  EXPECT_NE(modeOf(dir.file("units")), 0700u);
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);

  EXPECT_TRUE(cf::folderIsPrivate(folder));
  ::chmod(folder.c_str(), 0750);
  // 0750 opens the folder to its group and 0702 to others for writing; either one alone is enough
  // to refuse it.
  EXPECT_FALSE(cf::folderIsPrivate(folder));
  ::chmod(folder.c_str(), 0702);
  EXPECT_FALSE(cf::folderIsPrivate(folder));
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(cf::folderIsPrivate(folder));
  EXPECT_FALSE(cf::folderIsPrivate(dir.file("missing")));
  EXPECT_FALSE(cf::folderIsPrivate(folder + "/approve.req"));  // not a folder

  // A file too large to be a control file counts as unreadable.
  {
    // The enclosing block closes the stream, so the 2 MiB (2 << 20 bytes) are on disk before
    // readFile looks.
    std::ofstream big(folder + "/big");
    big << std::string(2u << 20, 'x');
  }
  EXPECT_FALSE(cf::readFile(folder + "/big"));
  // Folders cannot be created under /proc even by root, so this fails whoever runs the tests.
  EXPECT_FALSE(cf::writeFileWhole("/proc/forbidden", "x", "y"));
}

TEST(SupportFolderFiles, WhiteSpaceIsUnicodes) {
  EXPECT_EQ(cf::trimWhitespace("\u2028\t a b \u3000\r\n"), "a b");
  EXPECT_EQ(cf::trimWhitespace("\u00a0"), "");
  EXPECT_EQ(cf::trimWhitespace("é"), "é");
  EXPECT_EQ(cf::trimWhitespace("x\xc2"), "x\xc2");  // a cut sequence stays
  EXPECT_TRUE(cf::isUtf8("aé€😀"));
  // In turn: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short and a
  // lone continuation byte.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(cf::isUtf8(bad)) << bad;
}
}  // namespace
