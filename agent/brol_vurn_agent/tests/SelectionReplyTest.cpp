/*
 * Feeds scripted clipboard replies to a SelectionReply and checks the state, text and size it ends
 * with. Each table row is a list of steps: the first goes to begin() and the others to chunk(), in
 * order, as an incremental transfer needs. A separate test covers the conversions between UTF-8
 * and Latin-1, which replace what Latin-1 cannot hold.
 */
#include "platform/x11/SelectionReply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using Type = SelectionReply::Type;
using State = SelectionReply::State;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

struct Step {
  Type type;
  int format;
  std::string bytes;
  // Set only in Incr steps, where it is the size announced for the whole transfer and the bytes
  // stay empty.
  uint64_t incrSize = 0;
};

struct Case {
  // Also the name of the generated test, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  size_t maxBytes;
  std::vector<Step> steps;  // the first is begin(), the rest chunk()
  State state;
  std::string text = {};  // when Done
  size_t size = 0;        // when TooLarge
};

class SelectionReplyCases : public ::testing::TestWithParam<Case> {};

TEST_P(SelectionReplyCases, Assemble) {
  const Case& c = GetParam();
  SelectionReply reply(c.maxBytes);
  // Holds the bytes of each step until the checks are done, so they stay alive whether or not a
  // piece copies them.
  std::vector<std::vector<uint8_t>> keep;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    keep.push_back(bytesOf(s.bytes));
    SelectionReply::Piece piece{s.type, s.format, keep.back(), s.incrSize};
    if (i == 0)
      reply.begin(piece);
    else
      reply.chunk(piece);
  }
  EXPECT_EQ(reply.state(), c.state);
  // A Pending reply is left out of the text checks. One that failed or grew too large must give no
  // text at all, not the part it had received.
  if (c.state == State::Done) {
    EXPECT_EQ(reply.text(), c.text);
  } else if (c.state != State::Pending) {
    EXPECT_TRUE(reply.text().empty());
  }
  if (c.state == State::TooLarge) {
    EXPECT_EQ(reply.size(), c.size);
  }
}

const std::string kGreeting = "Grüße ✓";

// The limit counts UTF-8 bytes and is inclusive: with 8, chunks of 4 and 4 bytes pass, and one
// more byte gives TooLarge with size 9. An announced size above the limit is refused before any
// chunk arrives. An empty chunk ends an incremental reply even when its type is Other, while a
// filled chunk must have format 8 and keep the encoding of the first. Chunks after a reply that
// was already whole change nothing, so "a" followed by "b" stays "a".
INSTANTIATE_TEST_SUITE_P(
    Replies, SelectionReplyCases,
    ::testing::Values(
        Case{"Utf8Whole", 100, {{Type::Utf8, 8, kGreeting}}, State::Done, kGreeting},
        Case{"EmptyIsDoneAndEmpty", 100, {{Type::Utf8, 8, ""}}, State::Done, ""},
        Case{"Latin1BecomesUtf8", 100, {{Type::Latin1, 8, "Gr\xFC\xDF" "e"}}, State::Done, "Grüße"},
        Case{"InvalidUtf8GivesNoText", 100, {{Type::Utf8, 8, "ab\xFF\xFE"}}, State::Failed},
        Case{"OtherTypeGivesNoText", 100, {{Type::Other, 8, "\x89PNG"}}, State::Failed},
        Case{"Format32GivesNoText", 100, {{Type::Utf8, 32, "abcdabcd"}}, State::Failed},
        Case{"AtTheLimit", 5, {{Type::Utf8, 8, "abcde"}}, State::Done, "abcde"},
        Case{"OneAboveTheLimit", 5, {{Type::Utf8, 8, "abcdef"}}, State::TooLarge, "", 6},
        // Each Latin-1 byte above 0x7F takes two UTF-8 bytes.
        Case{"Latin1CountsItsUtf8Size", 5, {{Type::Latin1, 8, "\xE9\xE9\xE9"}}, State::TooLarge, "", 6},
        Case{"IncrInChunks",
             100,
             {{Type::Incr, 32, "", 9}, {Type::Utf8, 8, "Grü"}, {Type::Utf8, 8, "ße ✓"}, {Type::Utf8, 8, ""}},
             State::Done,
             kGreeting},
        // A character split across two chunks is whole once joined.
        Case{"IncrSplitCharacter",
             100,
             {{Type::Incr, 32, "", 0}, {Type::Utf8, 8, "\xE2\x9C"}, {Type::Utf8, 8, "\x93"}, {Type::Other, 8, ""}},
             State::Done,
             "✓"},
        Case{"IncrWithoutEndIsPending", 100, {{Type::Incr, 32, "", 0}, {Type::Utf8, 8, "abc"}}, State::Pending},
        Case{"IncrAnnouncingTooMuch", 100, {{Type::Incr, 32, "", 4'000'000'000ull}}, State::TooLarge, "",
             4'000'000'000ull},
        // The announced size is only a hint: more may come, up to the limit.
        Case{"IncrSendingMoreThanAnnounced",
             8,
             {{Type::Incr, 32, "", 2}, {Type::Utf8, 8, "abcd"}, {Type::Utf8, 8, "efgh"}, {Type::Utf8, 8, ""}},
             State::Done,
             "abcdefgh"},
        Case{"IncrRunningPastTheLimit",
             8,
             {{Type::Incr, 32, "", 2}, {Type::Utf8, 8, "abcd"}, {Type::Utf8, 8, "efgh"}, {Type::Utf8, 8, "i"}},
             State::TooLarge,
             "",
             9},
        Case{"IncrChangingEncoding",
             100,
             {{Type::Incr, 32, "", 0}, {Type::Utf8, 8, "ab"}, {Type::Latin1, 8, "cd"}},
             State::Failed},
        Case{"IncrChunkOfAnotherType", 100, {{Type::Incr, 32, "", 0}, {Type::Other, 8, "ab"}}, State::Failed},
        Case{"IncrChunkOfFormat16", 100, {{Type::Incr, 32, "", 0}, {Type::Utf8, 16, "abcd"}}, State::Failed},
        Case{"IncrInvalidUtf8", 100, {{Type::Incr, 32, "", 0}, {Type::Utf8, 8, "\xC3"}, {Type::Utf8, 8, ""}},
             State::Failed},
        Case{"ChunkWithoutIncr", 100, {{Type::Utf8, 8, "a"}, {Type::Utf8, 8, "b"}}, State::Done, "a"},
        Case{"IncrLatin1", 100, {{Type::Incr, 32, "", 0}, {Type::Latin1, 8, "caf\xE9"}, {Type::Latin1, 8, ""}},
             State::Done, "café"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SelectionText, Utf8ToLatin1ReplacesWhatLatin1CannotHold) {
  EXPECT_EQ(utf8ToLatin1("Grüße ✓"), "Gr\xFC\xDF" "e ?");
  // Each invalid byte turns into one question mark, including a lead byte with nothing after it.
  // The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(utf8ToLatin1("a\xFF" "b\xC3"), "a?b?");
  // One question mark per character, not per byte: the emoji takes four bytes in UTF-8.
  EXPECT_EQ(utf8ToLatin1("😀x"), "?x");
  // Text within Latin-1 survives the round trip, up to ÿ, its highest character.
  EXPECT_EQ(latin1ToUtf8(bytesOf(utf8ToLatin1("café ÿ"))), "café ÿ");
}
}  // namespace
