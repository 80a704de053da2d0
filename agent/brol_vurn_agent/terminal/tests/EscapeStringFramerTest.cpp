// Control strings reach libvterm whole, however the output is cut into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/EscapeStringFramer.hpp"
#include "terminal/TerminalEmulator.hpp"

namespace {

struct RecordingSink final : EscapeStringFramer::Sink {
  std::vector<std::string> writes;
  std::string all;
  void pass(const char* data, size_t len) override {
    writes.emplace_back(data, len);
    all.append(data, len);
  }
};

struct StringEvents final : TerminalEmulator::Client {
  std::vector<std::string> titles;
  std::vector<std::string> directories;
  std::vector<std::string> clipboard;
  void titleChanged(const std::string& t) override { titles.push_back(t); }
  void currentDirectoryChanged(const std::string& d) override { directories.push_back(d); }
  void clipboardCopy(std::string_view text) override { clipboard.emplace_back(text); }
};

// Every control string appears inside one write, whole.
void expectStringsWhole(const RecordingSink& sink, const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    bool found = false;
    for (const std::string& w : sink.writes) found = found || w.find(s) != std::string::npos;
    EXPECT_TRUE(found) << "not passed whole: " << ::testing::PrintToString(s);
  }
}

TEST(EscapeStringFramer, StringsArePassedWholeAtEverySplit) {
  const std::string out =
      "ab\x1b]0;Title one\x07" "cd\x1b]8;id=7;https://example.com/x\x1b\\link\x1b]8;;\x1b\\"
      "\x1bP$qm\x1b\\\x1b[31mred\x1b]7;file://host/tmp\x07" "end";
  const std::vector<std::string> strings = {"]0;Title one\x07", "]8;id=7;https://example.com/x\x1b\\", "]8;;\x1b\\",
                                            "P$qm\x1b\\", "]7;file://host/tmp\x07"};
  for (size_t a = 0; a <= out.size(); ++a) {
    for (size_t b = a; b <= out.size(); b += 7) {
      EscapeStringFramer framer;
      RecordingSink sink;
      framer.feed(out.data(), a, sink);
      framer.feed(out.data() + a, b - a, sink);
      framer.feed(out.data() + b, out.size() - b, sink);
      ASSERT_EQ(sink.all, out) << "split at " << a << "," << b;
      expectStringsWhole(sink, strings);
      EXPECT_EQ(framer.held(), 0u);
    }
  }
}

TEST(EscapeStringFramer, StringEndingsFollowTheParser) {
  struct Case {
    const char* name;
    std::string input;
    std::string whole;  // the part that must arrive in one write
    std::string after;  // what follows it
  };
  const Case cases[] = {
      {"BEL ends", "\x1b]2;x\x07rest", "]2;x\x07", "rest"},
      {"ST ends", "\x1b]2;x\x1b\\rest", "]2;x\x1b\\", "rest"},
      {"CAN cancels", "\x1b]2;x\x18rest", "]2;x\x18", "rest"},
      {"SUB cancels", "\x1b]2;x\x1arest", "]2;x\x1a", "rest"},
      {"another escape abandons", "\x1b]2;x\x1b[1mrest", "]2;x\x1b", "[1mrest"},
      {"controls stay inside", "\x1b]2;a\nb\x07rest", "]2;a\nb\x07", "rest"},
      {"ESC ] after intermediates", "\x1b(]2;x\x07rest", "]2;x\x07", "rest"},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      EscapeStringFramer framer;
      RecordingSink sink;
      framer.feed(c.input.data(), cut, sink);
      framer.feed(c.input.data() + cut, c.input.size() - cut, sink);
      EXPECT_EQ(sink.all, c.input) << c.name;
      expectStringsWhole(sink, {c.whole});
      EXPECT_EQ(sink.all.substr(sink.all.size() - c.after.size()), c.after) << c.name;
      EXPECT_EQ(framer.held(), 0u) << c.name;
    }
  }
}

TEST(EscapeStringFramer, OverlongStringIsDroppedAndParserReset) {
  EscapeStringFramer framer;
  RecordingSink sink;
  const std::string body(EscapeStringFramer::kMaxString + 10, 'x');
  const std::string out = "a\x1b]2;" + body + "\x07" + "b";
  // in pieces, so that the string is held across writes before it overflows
  for (size_t i = 0; i < out.size(); i += 4096) framer.feed(out.data() + i, std::min<size_t>(4096, out.size() - i), sink);
  EXPECT_EQ(sink.all, "a\x1b\x18" "b");
  EXPECT_EQ(framer.droppedStrings(), 1u);
  EXPECT_EQ(framer.held(), 0u);
}

TEST(EscapeStringFramer, ClipboardStringsMayBeLongerUpToTheirOwnCap) {
  EscapeStringFramer framer;
  RecordingSink sink;
  const std::string fits = "\x1b]52;c;" + std::string(EscapeStringFramer::kMaxClipboardString - 10, 'A') + "\x07";
  framer.feed(fits.data(), fits.size(), sink);
  EXPECT_EQ(framer.droppedStrings(), 0u);
  const std::string over = "\x1b]52;c;" + std::string(EscapeStringFramer::kMaxClipboardString, 'A') + "\x07";
  framer.feed(over.data(), over.size(), sink);
  EXPECT_EQ(framer.droppedStrings(), 1u);
}

// Through the engine: a title, a directory and a clipboard text cut between reads.
TEST(EscapeStringFramer, EngineSeesSplitStringsOnce) {
  const std::string out = "\x1b]0;My title\x07\x1b]7;file://h/home/u\x1b\\\x1b]52;c;aGVsbG8=\x07";
  for (size_t cut = 0; cut <= out.size(); ++cut) {
    StringEvents events;
    TerminalEmulator emu(5, 20, &events);
    emu.write(out.substr(0, cut));
    emu.write(out.substr(cut));
    EXPECT_EQ(events.titles, std::vector<std::string>{"My title"}) << cut;
    EXPECT_EQ(events.directories, std::vector<std::string>{"file://h/home/u"}) << cut;
    EXPECT_EQ(events.clipboard, std::vector<std::string>{"hello"}) << cut;
  }
}

}  // namespace
