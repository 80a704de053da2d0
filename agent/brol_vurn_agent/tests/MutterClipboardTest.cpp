// The clipboard of a GNOME Wayland desktop through mutter's remote-desktop session, in a
// headless GNOME session this test joins, against wl-copy and wl-paste as the desktop's
// other clients: the newest owner wins when an owner quits just before a write; readers
// that stop early or never read neither end this process nor hold up other pastes; texts
// of 16 MiB both ways; and each text type read and answered in its own encoding.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "JoinedGnomeSession.hpp"
#include "SelectionOwnerStandIn.hpp"
#include "WlClipboard.hpp"
#include "platform/wayland/mutter/MutterClipboard.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"

namespace {
using namespace std::chrono_literals;

// A text (UTF-8) of `bytes` bytes that shows where a piece of it went missing.
std::string bigText(size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (size_t line = 0;; ++line) {
    const std::string next = "line " + std::to_string(line) + " ✓\n";
    if (text.size() + next.size() > bytes) break;
    text += next;
  }
  text.resize(bytes, '.');
  return text;
}

std::string describe(const Pasteboard::Text& t) {
  if (const auto* s = std::get_if<std::string>(&t)) return s->size() > 80 ? std::to_string(s->size()) + " bytes" : "\"" + *s + "\"";
  if (const auto* big = std::get_if<Pasteboard::TooLarge>(&t)) return "too large (" + std::to_string(big->bytes) + ")";
  return "nothing";
}

class MutterClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = JoinedGnomeSession::start(640, 480);
    if (!session) SKIP_FOR_MISSING_PEER("no headless GNOME session: " + session.error());
    session_ = std::move(*session);
    // The host's session, as a viewer's arrival opens it.
    auto host = MutterHostSession::get();
    ASSERT_TRUE(host) << host.error();
    host_ = *host;
    clipboard_ = MutterClipboard::open();
  }
  void TearDown() override {
    clipboard_.reset();
    host_.reset();
    session_.reset();
  }

  // What the clipboard reads once it has seen an owner change after `count`.
  Pasteboard::Text readAfter(int64_t count, size_t maxBytes = kMaxClipboardTextBytes) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (clipboard_->changeCount() == count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return clipboard_->readText(maxBytes);
  }
  // Whether wl-paste (as `type`) gives `want` within a few seconds.
  bool pastes(const std::string& want, const std::string& type = {}) {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {
      auto got = wlPaste({}, type);
      if (got && *got == want) return true;
      last = got ? std::to_string(got->size()) + " bytes" : got.error();
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "wl-paste " << type << " gave " << last << ", not the " << want.size() << " bytes written";
    return false;
  }

  std::unique_ptr<JoinedGnomeSession> session_;
  std::shared_ptr<MutterHostSession> host_;
  std::shared_ptr<MutterClipboard> clipboard_;
};

// A desktop client owns the clipboard and the host reads it; the client quits and the
// host writes a viewer's text at once: the owner change of the quit is older than the
// write, and the text stays what a paste gets.
TEST_F(MutterClipboardTest, AWriteJustAfterTheOwnerQuitsStaysTheClipboard) {
  for (int round = 0; round < 5; ++round) {
    const std::string desktop = "vom Desktop " + std::to_string(round);
    const int64_t before = clipboard_->changeCount();
    auto owner = WlCopy::start({}, desktop);
    ASSERT_TRUE(owner) << owner.error();
    Pasteboard::Text read;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while ((read = readAfter(before)) != Pasteboard::Text(desktop) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(read, Pasteboard::Text(desktop)) << describe(read);
    (*owner)->stop();
    const std::string viewer = "vom Betrachter " + std::to_string(round);
    clipboard_->writeText(viewer);
    ASSERT_TRUE(pastes(viewer)) << "round " << round;
    EXPECT_EQ(clipboard_->readText(1024), Pasteboard::Text(viewer)) << "round " << round;
  }
}

// A reader that closes after one byte: the transfer ends, this process lives, and the
// next paste gets the whole text.
TEST_F(MutterClipboardTest, AReaderThatClosesEarlyEndsOnlyItsTransfer) {
  const std::string text = bigText(4 << 20);
  clipboard_->writeText(text);
  for (int i = 0; i < 3; ++i) {
    auto reader = WlPasteReader::start({});
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ((*reader)->read(1), std::optional<std::string>(text.substr(0, 1)));
    (*reader)->closeOutput();
  }
  EXPECT_TRUE(pastes(text));
}

// A reader that never reads holds up no other paste, nor a new write; it is given up
// in the end.
TEST_F(MutterClipboardTest, AReaderThatNeverReadsHoldsUpNoOther) {
  const std::string text = bigText(4 << 20);
  clipboard_->writeText(text);
  auto stalled = WlPasteReader::start({});
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_TRUE((*stalled)->outputWaiting()) << "the stalled paste's transfer did not begin";
  EXPECT_TRUE(pastes(text));
  clipboard_->writeText("danach");
  EXPECT_TRUE(pastes("danach"));
}

TEST_F(MutterClipboardTest, SixteenMiBBothWays) {
  const std::string fromHost = bigText(16 << 20);
  clipboard_->writeText(fromHost);
  EXPECT_TRUE(pastes(fromHost));

  const std::string fromDesktop = bigText((16 << 20) + 7);
  const int64_t before = clipboard_->changeCount();
  auto owner = WlCopy::start({}, fromDesktop);
  ASSERT_TRUE(owner) << owner.error();
  const auto read = readAfter(before, 32 << 20);
  EXPECT_TRUE(read == Pasteboard::Text(fromDesktop)) << describe(read);
  const auto limited = clipboard_->readText(kMaxClipboardTextBytes);
  ASSERT_TRUE(std::holds_alternative<Pasteboard::TooLarge>(limited)) << describe(limited);
  EXPECT_GT(std::get<Pasteboard::TooLarge>(limited).bytes, kMaxClipboardTextBytes);
}

// What another owner offers as one type only, and the text read of it.
struct OfferedCase {
  const char* type;
  std::string bytes;
  std::optional<std::string> text;  // none: read as no text
};

TEST_F(MutterClipboardTest, ReadsWhicheverTextTypeIsOffered) {
  const OfferedCase cases[] = {
      {"text/plain;charset=utf-8", "Grüße ✓", "Grüße ✓"},
      {"text/plain", "Grüße ✓", "Grüße ✓"},
      {"text/plain", "Gr\xFC\xDF" "e", "Grüße"},  // not UTF-8: Latin-1
      {"UTF8_STRING", "Grüße ✓", "Grüße ✓"},
      {"UTF8_STRING", "Gr\xFC\xDF" "e", std::nullopt},
      {"STRING", "Gr\xFC\xDF" "e", "Grüße"},
      {"TEXT", "Grüße ✓", "Grüße ✓"},
      {"TEXT", "Gr\xFC\xDF" "e", "Grüße"},
      {"image/png", "\x89PNG\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The host's own write first: the owner changes before it are handled by its return,
    // so the next change is the new owner's.
    clipboard_->writeText("vorher");
    const int64_t before = clipboard_->changeCount();
    auto owner = SelectionOwnerStandIn::start({}, {c.type}, c.bytes);
    ASSERT_TRUE(owner) << c.type << ": " << owner.error();
    const auto read = readAfter(before);
    if (c.text)
      EXPECT_EQ(read, Pasteboard::Text(*c.text)) << c.type << ": " << describe(read);
    else
      EXPECT_EQ(read, Pasteboard::Text()) << c.type << ": " << describe(read);
  }
  // Of several, the UTF-8 type.
  clipboard_->writeText("vorher");
  const int64_t before = clipboard_->changeCount();
  auto owner = SelectionOwnerStandIn::start({}, {"STRING", "text/plain", "UTF8_STRING"}, "Grüße ✓");
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(readAfter(before), Pasteboard::Text("Grüße ✓"));
}

// A text written by the host and the bytes a paste of each type gets.
struct AnsweredCase {
  std::string text;
  const char* type;
  std::string bytes;
};

TEST_F(MutterClipboardTest, AnswersEachTypeInItsEncoding) {
  const AnsweredCase cases[] = {
      {"Grüße ✓", "text/plain;charset=utf-8", "Grüße ✓"},
      {"Grüße ✓", "text/plain", "Grüße ✓"},
      {"Grüße ✓", "UTF8_STRING", "Grüße ✓"},
      {"Grüße ✓", "STRING", "Gr\xFC\xDF" "e ?"},
      {"Grüße", "TEXT", "Gr\xFC\xDF" "e"},
      {"Grüße ✓", "TEXT", "Grüße ✓"},  // no Latin-1 for ✓: UTF-8, nothing lost
  };
  for (const auto& c : cases) {
    clipboard_->writeText(c.text);
    EXPECT_TRUE(pastes(c.bytes, c.type)) << c.type;
  }
}

}  // namespace
