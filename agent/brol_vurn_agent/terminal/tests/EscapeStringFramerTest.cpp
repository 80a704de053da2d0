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
      {"controls between ESC and backslash are left out", "\x1b]2;x\x1b\x01\x7f\\rest", "]2;x\x1b\\", "rest"},
      {"ESC ] after intermediates", "\x1b(]2;x\x07rest", "]2;x\x07", "rest"},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      EscapeStringFramer framer;
      RecordingSink sink;
      framer.feed(c.input.data(), cut, sink);
      framer.feed(c.input.data() + cut, c.input.size() - cut, sink);
      if (std::string(c.name).find("left out") == std::string::npos) { EXPECT_EQ(sink.all, c.input) << c.name; }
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

// libvterm 0.1.4 misreads a write that starts with the backslash of an ESC \ while it is
// inside a string: it takes the bytes after it for the end of the string (and reads past
// its input when they run out). A string abandoned by a second ESC must therefore pass
// that ESC on with what follows.
TEST(EscapeStringFramer, AbandonedStringsStayAbandoned) {
  static const char kOut[] = "\x1b]7;fi\x01\x00\x00/x\x1b\x1b\\fil\x1b]2;t\x00x\x1b\x1b]0;u\x07" "end";
  const std::string out(kOut, sizeof kOut - 1);
  for (size_t cut = 0; cut <= out.size(); ++cut) {
    StringEvents events;
    TerminalEmulator emu(4, 20, &events);
    emu.write(out.substr(0, cut));
    emu.write(out.substr(cut));
    EXPECT_TRUE(events.directories.empty()) << cut << ": " << ::testing::PrintToString(events.directories);
    EXPECT_EQ(events.titles, std::vector<std::string>{"u"}) << cut;
    EXPECT_EQ(emu.lineText(emu.screenTop()), "filend") << cut;
  }
}

// libvterm 0.1.4 writes its sixteenth CSI parameter separator past its parameter array
// (and crashes later, on other state it overwrote).
TEST(EscapeStringFramer, SequencesWithTooManyParametersAreDropped) {
  std::string many = "\x1b[?100";
  for (int i = 0; i < 40; ++i) many += ";1";
  many += "h";
  std::string fifteen = "\x1b[1";
  for (int i = 0; i < 15; ++i) fifteen += ";1";
  fifteen += "m";
  const std::string out = "a" + many + "b\x1b[1:2:3:4:5:6:7:8:9:1:2:3:4:5:6:7:8:9:1Jc" + fifteen + "d";
  for (size_t cut = 0; cut <= out.size(); cut += 3) {
    TerminalEmulator emu(4, 20);
    emu.write(out.substr(0, cut));
    emu.write(out.substr(cut));
    EXPECT_EQ(emu.lineText(emu.screenTop()), "abcd") << cut;
    // the sequence with fifteen separators still works: d is bold
    EXPECT_TRUE(emu.screenLine(0).cells[3].style.has(CellStyle::Bold));
  }
  EscapeStringFramer framer;
  RecordingSink sink;
  framer.feed(out.data(), out.size(), sink);
  EXPECT_EQ(framer.droppedSequences(), 2u);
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
