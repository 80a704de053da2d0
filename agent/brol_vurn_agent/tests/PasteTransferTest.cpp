// The text of a Wayland compositor's clipboard through pipes, as mutter's and the wlroots
// clipboards move it: the answers to pastes in the encoding of the type asked for, and
// readers that take everything, close early or never read; another owner's text read in
// the encoding of its type.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/wayland/PasteTransfer.hpp"

namespace {
using namespace std::chrono_literals;
using paste_transfer::Encoding;
using paste_transfer::PasteWriter;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Hands the write end over.
  int takeWrite() { return std::exchange(write, -1); }
  // Everything up to the end (the write end closed), or what came within `limit`.
  std::string readAll(std::chrono::milliseconds limit = 10s) {
    std::string out;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{read, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

// A text larger than a pipe holds.
std::string largeText() {
  std::string text;
  for (int line = 0; text.size() < (1u << 20); ++line) text += "Zeile " + std::to_string(line) + " ✓\n";
  return text;
}

struct AnswerCase {
  const char* mime;
  std::string text;
  std::string bytes;
};

TEST(PasteTransfer, EachPasteIsAnsweredInTheEncodingOfTheTypeAskedFor) {
  const std::vector<AnswerCase> cases{
      {"text/plain;charset=utf-8", "Grüße ✓", "Grüße ✓"},
      {"UTF8_STRING", "Grüße ✓", "Grüße ✓"},
      {"text/plain", "Grüße ✓", "Grüße ✓"},
      {"STRING", "Grüße ✓", "Gr\xFC\xDF" "e ?"},
      // TEXT: Latin-1 while every character has one, else UTF-8 (nothing lost to '?').
      {"TEXT", "Grüße", "Gr\xFC\xDF" "e"},
      {"TEXT", "Grüße ✓", "Grüße ✓"},
      {"text/plain;charset=UTF-8", largeText(), largeText()},
  };
  PasteWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    const auto* type = paste_transfer::textType(c.mime);
    ASSERT_NE(type, nullptr);
    Pipe pipe;
    std::promise<bool> done;
    ASSERT_TRUE(writer.write(pipe.takeWrite(), std::make_shared<const std::string>(c.text), type->encoding,
                             [&](bool complete) { done.set_value(complete); }));
    EXPECT_EQ(pipe.readAll(), c.bytes);
    auto told = done.get_future();
    ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(told.get());
  }
  EXPECT_EQ(paste_transfer::textType("image/png"), nullptr);
}

// A reader that closes after a little, and one that never reads: each is given up (the
// one that never reads once it took nothing for the stall limit), its pipe closed, while
// another paste meanwhile is answered in full.
TEST(PasteTransfer, ReadersThatStopAreGivenUpWhileOthersAreAnswered) {
  const auto text = std::make_shared<const std::string>(largeText());
  PasteWriter writer;
  Pipe closing, stalled, reading;
  std::promise<bool> closingDone, stalledDone, readingDone;
  ASSERT_TRUE(writer.write(closing.takeWrite(), text, Encoding::utf8, [&](bool c) { closingDone.set_value(c); }));
  ASSERT_TRUE(writer.write(stalled.takeWrite(), text, Encoding::utf8, [&](bool c) { stalledDone.set_value(c); }));
  char first = 0;
  pollfd p{closing.read, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(closing.read, &first, 1), 1);
  ::close(std::exchange(closing.read, -1));
  auto closed = closingDone.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  ASSERT_TRUE(writer.write(reading.takeWrite(), text, Encoding::utf8, [&](bool c) { readingDone.set_value(c); }));
  EXPECT_EQ(reading.readAll(), *text);
  EXPECT_TRUE(readingDone.get_future().get());
  auto given = stalledDone.get_future();
  ASSERT_EQ(given.wait_for(paste_transfer::kStallLimit + 10s), std::future_status::ready);
  EXPECT_FALSE(given.get());
  // What the pipe held, then its end.
  const std::string got = stalled.readAll();
  EXPECT_LT(got.size(), text->size());
  EXPECT_EQ(got, text->substr(0, got.size()));
}

// Stopped, the writer gives up the pastes still going and takes no more.
TEST(PasteTransfer, AStoppedWriterGivesUpItsPastes) {
  const auto text = std::make_shared<const std::string>(largeText());
  PasteWriter writer;
  Pipe going, late;
  std::promise<bool> goingDone;
  ASSERT_TRUE(writer.write(going.takeWrite(), text, Encoding::utf8, [&](bool c) { goingDone.set_value(c); }));
  pollfd p{going.read, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  writer.stop();
  auto told = goingDone.get_future();
  ASSERT_EQ(told.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(told.get());
  bool lateTold = false;
  EXPECT_FALSE(writer.write(late.takeWrite(), text, Encoding::utf8, [&](bool) { lateTold = true; }));
  EXPECT_EQ(late.readAll(), "");
  EXPECT_FALSE(lateTold);
}

struct ReadCase {
  const char* name;
  std::string bytes;
  Encoding encoding;
  size_t maxBytes;
  Pasteboard::Text text;
};

TEST(PasteTransfer, AnotherOwnersTextIsReadInTheEncodingOfItsType) {
  const std::vector<ReadCase> cases{
      {"utf8", "Grüße ✓", Encoding::utf8, 1024, std::string("Grüße ✓")},
      {"utf8 not valid", "Gr\xFC\xDF" "e", Encoding::utf8, 1024, std::monostate{}},
      {"text/plain in Latin-1", "Gr\xFC\xDF" "e", Encoding::utf8OrLatin1, 1024, std::string("Grüße")},
      {"text/plain in UTF-8", "Grüße ✓", Encoding::utf8OrLatin1, 1024, std::string("Grüße ✓")},
      {"STRING", "Gr\xFC\xDF" "e", Encoding::latin1, 1024, std::string("Grüße")},
      {"too large", "Grüße ✓", Encoding::utf8, 4, Pasteboard::TooLarge{11}},
      // Five Latin-1 bytes, seven once in UTF-8.
      {"too large in UTF-8", "Gr\xFC\xDF" "e", Encoding::latin1, 6, Pasteboard::TooLarge{7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(pipe.takeWrite());
    EXPECT_EQ(paste_transfer::readText(std::exchange(pipe.read, -1), c.encoding, c.maxBytes), c.text);
  }
}

// An owner that gives a little and then nothing, without closing: no text.
TEST(PasteTransfer, AnOwnerThatStallsGivesNoText) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write, "Gr", 2), 2);
  EXPECT_EQ(paste_transfer::readText(std::exchange(pipe.read, -1), Encoding::utf8, 1024),
            Pasteboard::Text(std::monostate{}));
}

}  // namespace
