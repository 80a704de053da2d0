/*
 * Runs ClipboardSync against a fake clipboard and collects what it would send or log. A copy
 * raises the fake's change count, the 20 ms poll notices the new count and reads the text, and the
 * send callback puts it into `sent`. Tests wait for an expected text with waitSent, and use settle
 * before asserting that nothing came. The lists the callbacks fill are guarded by the fixture's
 * mutex, the fake's contents by its own. The last test checks the size limit against the
 * protocol's frame encoder, without a sync.
 */
#include "media/ClipboardSync.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "vurn_proto/frame.hpp"
#include "vurn_proto/messages.hpp"

namespace {
using namespace std::chrono_literals;

// A clipboard whose every copy raises the count, like the system's.
class FakePasteboard : public Pasteboard {
 public:
  std::mutex mutex;
  // Starts away from zero, so a sync that assumed zero instead of reading the count at start would
  // take the present contents for a new copy.
  int64_t count = 7;
  Text contents;
  std::vector<size_t> readLimits;
  std::vector<std::string> written;

  void copy(Text t) {
    std::lock_guard l(mutex);
    contents = std::move(t);
    ++count;
  }
  int64_t changeCount() override {
    std::lock_guard l(mutex);
    return count;
  }
  // Notes the limit but does not apply it: a test that wants an oversized text puts TooLarge into
  // the contents itself.
  Text readText(size_t maxBytes) override {
    std::lock_guard l(mutex);
    readLimits.push_back(maxBytes);
    return contents;
  }
  // Raises the count just as a user's copy does, so the sync has to recognise its own write or it
  // would send the viewer's text back.
  void writeText(const std::string& text) override {
    std::lock_guard l(mutex);
    written.push_back(text);
    contents = text;
    ++count;
  }
};

struct ClipboardSyncTest : ::testing::Test {
  std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
  std::mutex mutex;
  std::vector<std::string> sent, logs;
  // Declared last and so destroyed first, while the mutex and lists its callbacks use still exist.
  std::unique_ptr<ClipboardSync> sync;

  void SetUp() override {
    sync = std::make_unique<ClipboardSync>(
        board,
        [this](const std::string& t) {
          std::lock_guard l(mutex);
          sent.push_back(t);
        },
        [this](const std::string& line) {
          std::lock_guard l(mutex);
          logs.push_back(line);
        },
        20ms);
  }
  std::vector<std::string> sentNow() {
    std::lock_guard l(mutex);
    return sent;
  }
  // Long enough for several polls.
  void settle() { std::this_thread::sleep_for(120ms); }
  // Gives up after about 3 s (300 waits of 10 ms) but returns as soon as the texts are there.
  bool waitSent(size_t n) {
    for (int i = 0; i < 300 && sentNow().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return sentNow().size() >= n;
  }
};

TEST_F(ClipboardSyncTest, OnlyCopiesAfterStartAreSentAndEachCopyCounts) {
  board->copy(std::string("before start"));
  settle();
  sync->start();
  settle();
  EXPECT_TRUE(sentNow().empty());
  board->copy(std::string("Grüße ✓"));
  ASSERT_TRUE(waitSent(1));
  board->copy(std::string("Grüße ✓"));  // the same text copied again
  ASSERT_TRUE(waitSent(2));
  EXPECT_EQ(sentNow(), (std::vector<std::string>{"Grüße ✓", "Grüße ✓"}));
  EXPECT_EQ(board->readLimits.back(), kMaxClipboardTextBytes);
}

TEST_F(ClipboardSyncTest, SecondStartKeepsTheRunningPoll) {
  sync->start();
  board->copy(std::string("between the starts"));
  sync->start();  // must not re-read the count, which would hide the copy
  ASSERT_TRUE(waitSent(1));
  EXPECT_EQ(sentNow()[0], "between the starts");
}

TEST_F(ClipboardSyncTest, EmptyTextAndOtherContentsSendNothing) {
  sync->start();
  board->copy(std::string());
  settle();
  board->copy(std::monostate{});  // e.g. an image
  settle();
  EXPECT_TRUE(sentNow().empty());
  const auto reads = board->readLimits.size();
  settle();
  EXPECT_EQ(board->readLimits.size(), reads) << "an unchanged count must not be read again";
}

TEST_F(ClipboardSyncTest, ViewerTextIsNotSentBackButTheSameTextCopiedAgainIs) {
  sync->start();
  sync->applyRemote("from the viewer");
  // Checked without waiting: the text must be on the clipboard by the time applyRemote returns.
  EXPECT_EQ(board->written, std::vector<std::string>{"from the viewer"});
  settle();
  EXPECT_TRUE(sentNow().empty());
  // The viewer's write took the count from 7 to 8 and this copy makes it 9, so a filter that
  // compared texts instead of counts would wrongly hold it back.
  board->copy(std::string("from the viewer"));
  ASSERT_TRUE(waitSent(1));
  EXPECT_EQ(sentNow()[0], "from the viewer");
}

TEST_F(ClipboardSyncTest, AfterStopOnlyCopiesAfterTheNextStartAreSent) {
  sync->start();
  sync->stop();
  EXPECT_FALSE(sync->polling());
  board->copy(std::string("while stopped"));
  settle();
  EXPECT_TRUE(sentNow().empty());
  // Starting again must take the present count as its baseline, or the copy made while stopped
  // would go out now.
  sync->start();
  EXPECT_TRUE(sync->polling());
  settle();
  EXPECT_TRUE(sentNow().empty());
  board->copy(std::string("after restart"));
  ASSERT_TRUE(waitSent(1));
  EXPECT_EQ(sentNow(), std::vector<std::string>{"after restart"});
  sync->stop();
  sync->stop();  // twice is harmless
}

TEST_F(ClipboardSyncTest, TextTooLargeForOneMessageIsSkippedWithALogLine) {
  sync->start();
  board->copy(Pasteboard::TooLarge{kMaxClipboardTextBytes + 1});
  // Nothing is sent here, so the log line is the only sign that the poll saw the copy. The lock is
  // dropped before each sleep to let the callback add it.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard l(mutex);
      if (!logs.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(mutex);
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "clipboard text of 8388604 bytes or more is too large to send; skipped");
}

// The limit is exactly what one clipboard message of the protocol can carry.
TEST(ClipboardLimit, LargestTextFillsOneFrame) {
  vurn_proto::AgentMsg fits = vurn_proto::AgentMsg::Clipboard{std::string(kMaxClipboardTextBytes, 'a')};
  // Equality pins the limit from both sides: a smaller constant would leave room in the frame, a
  // larger one would not encode.
  EXPECT_EQ(vurn_proto::encoded_size(fits), vurn_proto::kMaxFrameBody);
  EXPECT_TRUE(vurn_proto::encode_frame(fits).has_value());
  vurn_proto::AgentMsg over = vurn_proto::AgentMsg::Clipboard{std::string(kMaxClipboardTextBytes + 1, 'a')};
  EXPECT_FALSE(vurn_proto::encode_frame(over).has_value());
}
}  // namespace
