// The viewer connection history: records, notices, the file and its decoding.
#include <gtest/gtest.h>

#include <QFile>
#include <nlohmann/json.hpp>

#include "StateTestSupport.hpp"
#include "host/VurnConnectionLog.hpp"
#include "ui/Localization.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::FakeClock;
using state_test::FakeNotifications;
using state_test::TempHome;

// Owns everything a log under test talks to. folder is computed from home, so home must stay
// declared before it. The line callback captures this, so the rig has to outlive each log it makes
// and must not be moved; the tests declare the rig first for that reason.
struct LogRig {
  TempHome home;
  std::shared_ptr<FakeNotifications> notices = std::make_shared<FakeNotifications>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<QString> lines;
  QString folder = home.q("data/BrolVurnAgent");

  // The language choice is process-wide state, so it is reset here before notice texts are
  // compared word for word.
  LogRig() {
    state_test::qtApp();
    setCurrentAgentLang(std::nullopt);
  }
  std::unique_ptr<VurnConnectionLog> make() {
    VurnConnectionLog::Services s{notices, clock, [this](const QString& l) { lines.push_back(l); }};
    return std::make_unique<VurnConnectionLog>(s, folder);
  }
  // With exceptions turned off, a missing or broken file yields a discarded JSON value, so a test
  // fails on its own expectation instead of on a throw.
  nlohmann::json file() const {
    return nlohmann::json::parse(state_test::readFile(folder + "/connections.json").toStdString(), nullptr, false);
  }
  void writeFile(const std::string& text) const {
    state_test::writeFile(folder + "/connections.json", QByteArray::fromStdString(text));
  }
};

TEST(VurnConnectionLog, RecordsArrivalsAndEndsOnceEachAndWritesTheFileFormat) {
  LogRig rig;
  EXPECT_EQ(VurnConnectionLog::standardFolder(), rig.folder);
  auto log = rig.make();
  log->reconcile({{7, "iPad"}, {9, ""}});
  log->reconcile({{7, "iPad"}, {9, ""}});  // the same set again: nothing new
  ASSERT_EQ(log->records().size(), 2u);
  EXPECT_EQ(rig.notices->requests, 1);    // permission asked once
  EXPECT_EQ(rig.notices->posted.size(), 2u);
  EXPECT_EQ(rig.notices->posted[0].title, QStringLiteral("已连接到你的电脑"));
  EXPECT_EQ(rig.notices->posted[0].body, QStringLiteral("iPad 正在远程查看/控制这台电脑。"));
  // Both viewers arrived in one call, and the one listed last, key 9, ends up in front of key 7.
  EXPECT_EQ(log->records()[0].name, "viewer");  // no name: "viewer"; newest first
  EXPECT_EQ(log->records()[1].name, "iPad");

  // Moves time on so that the end differs from the start: key 7 is absent from the next set and is
  // closed at 1700000090.
  rig.clock->t += 90s;
  log->reconcile({{9, ""}});
  auto json = rig.file();
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  const auto& ipad = json[1];
  EXPECT_EQ(ipad["name"], "iPad");
  EXPECT_EQ(ipad["sessionKey"], 7u);
  const std::string id = ipad["id"];
  // An id equal to its own upper case has no lowercase hex digits; 36 characters are 32 digits and
  // 4 hyphens.
  EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
  EXPECT_EQ(id.size(), 36u);
  // Seconds since 2001-01-01: the fake clock's 1 700 000 000 Unix seconds.
  EXPECT_DOUBLE_EQ(ipad["connectedAt"].get<double>(), 1700000000.0 - 978307200.0);
  EXPECT_DOUBLE_EQ(ipad["endedAt"].get<double>(), 1700000090.0 - 978307200.0);
  EXPECT_FALSE(json[0].contains("endedAt"));  // still live

  // Back with the same key after leaving: a new record.
  log->reconcile({{7, "iPad"}, {9, ""}});
  // Key 9 never left, so only key 7 gains a record: 2 + 1 = 3.
  EXPECT_EQ(log->records().size(), 3u);
  // One line for each arrival (7, 9, then 7 again); the departure of key 7 wrote none.
  EXPECT_EQ(rig.lines.size(), 3u);
}

TEST(VurnConnectionLog, KeepsTheNewest200) {
  LogRig rig;
  auto log = rig.make();
  for (uint64_t k = 1; k <= 201; ++k) {
    log->reconcile({{k, QString::number(k)}});
    // The empty set ends the viewer just added, so each round leaves one finished record.
    log->reconcile({});
  }
  ASSERT_EQ(log->records().size(), 200u);
  EXPECT_EQ(log->records().front().sessionKey, 201u);
  // 201 records were made and the oldest, key 1, was dropped: keys 201 down to 2 are 200 records.
  EXPECT_EQ(log->records().back().sessionKey, 2u);
  EXPECT_EQ(rig.file().size(), 200u);
}

TEST(VurnConnectionLog, LoadingClosesOpenRecordsAndSkipsOnlyBadElements) {
  LogRig rig;
  // Only "live" and "ended" load. The others lack a key, have a malformed id, carry a negative key
  // or are not objects. A lowercase id is accepted.
  rig.writeFile(R"([
    {"id":"A0000000-0000-4000-8000-000000000001","name":"live","sessionKey":3,"connectedAt":100.5},
    {"id":"A0000000-0000-4000-8000-000000000002","name":"no key","connectedAt":50},
    {"id":"not-a-uuid","name":"bad id","sessionKey":4,"connectedAt":40},
    {"id":"a0000000-0000-4000-8000-000000000005","name":"ended","sessionKey":18446744073709551615,
     "connectedAt":10,"endedAt":20},
    {"id":"A0000000-0000-4000-8000-000000000006","name":"negative","sessionKey":-1,"connectedAt":5},
    "garbage"
  ])");
  auto log = rig.make();
  ASSERT_EQ(log->records().size(), 2u);
  const auto& live = log->records()[0];
  EXPECT_EQ(live.name, "live");
  EXPECT_FALSE(live.isLive());
  EXPECT_EQ(live.endedAt, live.connectedAt);  // zero length, not live
  EXPECT_DOUBLE_EQ(VurnConnectionLog::referenceSeconds(live.connectedAt), 100.5);
  // The largest 64-bit key survives only if it is read as unsigned; a signed integer or a double
  // could not hold it exactly.
  EXPECT_EQ(log->records()[1].sessionKey, std::numeric_limits<uint64_t>::max());
  // The next save keeps what loaded.
  log->reconcile({{1, "new"}});
  // The new record and the two that loaded; the skipped elements are not written back.
  EXPECT_EQ(rig.file().size(), 3u);
}

TEST(VurnConnectionLog, UnreadableFilesGiveAnEmptyHistory) {
  // "{}" and "null" are valid JSON but not arrays, so parsing without an error is not enough to be
  // loaded.
  for (const char* text : {"", "{}", "not json", "[1,2", "null"}) {
    SCOPED_TRACE(text);
    LogRig rig;
    rig.writeFile(text);
    EXPECT_TRUE(rig.make()->records().empty());
  }
}

// Which viewers are live is remembered apart from the records, so clearing the history does not
// make a connected viewer look new. Only after an empty set has ended key 5 does the same key
// count as an arrival again.
TEST(VurnConnectionLog, ClearEmptiesTheFileButLiveViewersStaySeen) {
  LogRig rig;
  auto log = rig.make();
  log->reconcile({{5, "a"}});
  log->clear();
  EXPECT_TRUE(log->records().empty());
  EXPECT_EQ(rig.file(), nlohmann::json::array());
  log->reconcile({{5, "a"}});  // still live: no new record
  EXPECT_TRUE(log->records().empty());
  log->reconcile({});  // its end updates nothing
  EXPECT_TRUE(log->records().empty());
  log->reconcile({{5, "a"}});
  EXPECT_EQ(log->records().size(), 1u);
}

TEST(VurnConnectionLog, DeniedNoticesLeaveHistoryAndLogLine) {
  LogRig rig;
  rig.notices->grant = false;
  auto log = rig.make();
  log->reconcile({{1, "line\nbreak <b>"}});
  EXPECT_EQ(rig.notices->posted.size(), 0u);
  EXPECT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].name, "line\nbreak <b>");  // kept as given
  ASSERT_EQ(rig.lines.size(), 1u);
  // The line break is escaped as a four-digit code so that one arrival stays one log line, while
  // the markup passes unchanged.
  EXPECT_EQ(rig.lines[0], "brol-vurn: viewer connected: line\\u{000a}break <b>");
}
}  // namespace
