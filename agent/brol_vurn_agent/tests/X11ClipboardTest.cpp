// The CLIPBOARD selection on a private Xvfb screen, with xclip and misbehaving owners
// of our own as the other clients.
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <thread>

#include "XclipProcess.hpp"
#include "XvfbSuite.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/x11/X11DisplayModel.hpp"

namespace {
using namespace std::chrono_literals;

// Checks the clipboard in both its roles, reading what other clients own and serving what it wrote
// itself. An X selection stores no content: its owner hands over the bytes on request, so an
// XclipOwner or RogueOwner object has to live for as long as the test reads from it. Changes are
// followed by taking changeCount before and after a new owner appears. The greeting mixes letters
// that Latin-1 has with a check mark that it lacks, so a lossy conversion shows.
const std::string kGreeting = "Grüße ✓";

// A large text of multi-byte characters with a recognisable pattern.
std::string largeText(size_t bytes) {
  std::string s;
  s.reserve(bytes + 16);
  // Whole characters are appended, so none is cut and the result may pass the wanted size by up to
  // two bytes. Of three characters one has three bytes and two have two: largeText(7) gives "✓ää".
  // Each 64th is a line feed.
  for (size_t i = 0; s.size() < bytes; ++i) s += (i % 64 == 63) ? std::string("\n") : std::string(i % 3 ? "ä" : "✓");
  return s;
}

// Makes the three outcomes of a read comparable as plain strings, so a table row can also expect
// an exact size, as in "<too large: 69632>".
std::string textOf(const Pasteboard::Text& t) {
  if (auto* s = std::get_if<std::string>(&t)) return *s;
  if (auto* big = std::get_if<Pasteboard::TooLarge>(&t)) return "<too large: " + std::to_string(big->bytes) + ">";
  return "<no text>";
}

class X11ClipboardTest : public XvfbSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    auto c = X11Clipboard::open(server_->display());
    ASSERT_TRUE(c) << c.error();
    clipboard_ = *c;
  }
  const std::string& display() { return server_->display(); }

  std::shared_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, CopiesOfOtherClientsCountAndReadAsUtf8) {
  const int64_t before = clipboard_->changeCount();
  auto owner = XclipOwner::start(display(), kGreeting);
  ASSERT_TRUE(owner) << owner.error();
  const int64_t after = clipboard_->changeCount();
  EXPECT_GT(after, before);
  EXPECT_EQ(textOf(clipboard_->readText(1000)), kGreeting);
  EXPECT_EQ(clipboard_->changeCount(), after) << "reading changes nothing";

  // The same text copied again is a new change.
  auto again = XclipOwner::start(display(), kGreeting);
  ASSERT_TRUE(again) << again.error();
  EXPECT_GT(clipboard_->changeCount(), after);
}

TEST_F(X11ClipboardTest, TargetsOtherThanText) {
  struct Row {
    const char* target;
    std::string bytes;
    std::string expected;
  };
  // The image row gives its length because the literal contains zero bytes and would end at the
  // first one. The STRING row must come back converted: the single byte 0xE9 becomes the two UTF-8
  // bytes of é.
  const Row rows[] = {
      {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "<no text>"},
      {"STRING", "caf\xE9", "café"},              // Latin-1 when UTF8_STRING is refused
      {"UTF8_STRING", "ab\xFF\xFE", "<no text>"},  // not UTF-8
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const int64_t before = clipboard_->changeCount();
    auto owner = XclipOwner::start(display(), row.bytes, row.target);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_GT(clipboard_->changeCount(), before);
    EXPECT_EQ(textOf(clipboard_->readText(1000)), row.expected);
  }
}

TEST_F(X11ClipboardTest, WrittenTextIsServedAndItsOwnChangeIsAlreadyCounted) {
  const std::string text = kGreeting + " from the viewer";
  clipboard_->writeText(text);
  const int64_t count = clipboard_->changeCount();
  // The pause lets a late owner event come in. Counted only now, it would pass the viewer's own
  // text off as a new copy.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clipboard_->changeCount(), count) << "the write's owner change arrived after writeText returned";
  EXPECT_EQ(textOf(clipboard_->readText(1000)), text);

  auto utf8 = xclipRead(display());
  ASSERT_TRUE(utf8) << utf8.error();
  EXPECT_EQ(*utf8, text);
  auto plain = xclipRead(display(), "text/plain;charset=utf-8");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, text);
  auto latin1 = xclipRead(display(), "STRING");
  ASSERT_TRUE(latin1) << latin1.error();
  // Latin-1 has ü as 0xFC and ß as 0xDF but no check mark, which becomes a question mark. The
  // literal is split because the e would otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(*latin1, "Gr\xFC\xDF" "e ? from the viewer");
  auto targets = xclipRead(display(), "TARGETS");
  ASSERT_TRUE(targets) << targets.error();
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
    EXPECT_NE(targets->find(t), std::string::npos) << t << " missing in " << *targets;
  EXPECT_FALSE(xclipRead(display(), "image/png", 5s)) << "other targets are refused";

  // A second write replaces the first and is counted as well.
  clipboard_->writeText("second");
  EXPECT_GT(clipboard_->changeCount(), count);
  auto second = xclipRead(display());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "second");

  // Another client's copy takes over; reads then come from it.
  auto owner = XclipOwner::start(display(), "taken over");
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(textOf(clipboard_->readText(1000)), "taken over");
}

TEST_F(X11ClipboardTest, LargeTextsPassBothWaysAndTheLimitStopsReading) {
  const std::string big = largeText(3u << 20);
  {
    // The owner lives only in this block, so its process object is gone before the clipboard
    // writes its own text below.
    auto owner = XclipOwner::start(display(), big);
    ASSERT_TRUE(owner) << owner.error();
    auto read = clipboard_->readText(8u << 20);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << textOf(read).substr(0, 100);
    // Compared with == inside EXPECT_TRUE, so that a failure does not print megabytes of text.
    EXPECT_TRUE(std::get<std::string>(read) == big) << "3 MiB read back differently";

    // The limit of 1 MiB is below the 3 MiB on offer. The size reported need only exceed the
    // limit, as reading may stop before the whole size is known.
    auto limited = clipboard_->readText(1u << 20);
    ASSERT_TRUE(std::holds_alternative<Pasteboard::TooLarge>(limited)) << textOf(limited).substr(0, 100);
    EXPECT_GT(std::get<Pasteboard::TooLarge>(limited).bytes, 1u << 20);
  }
  // A different length and ending tell this text from the one read before, and a transfer that was
  // cut short lacks the "end".
  const std::string other = largeText((3u << 20) + 7) + "end";
  clipboard_->writeText(other);
  auto out = xclipRead(display());
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(*out == other) << "3 MiB written came out differently (" << out->size() << " bytes)";
}

// An owner of the clipboard that answers requests for UTF8_STRING badly.
class RogueOwner {
 public:
  enum class Mode {
    NoAnswer,         // never answers
    WrongFormat,      // answers with 32-bit items
    IncrSilent,       // starts an incremental transfer and sends nothing
    IncrEndless,      // sends chunks for ever
    IncrLiesSmall,    // announces 1 byte, sends 30 KiB
    IncrOwnerVanishes,  // sends one chunk, then closes its connection
  };

  RogueOwner(const std::string& display, Mode mode) : mode_(mode) {
    initX11();
    display_ = XOpenDisplay(display.c_str());
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    incr_ = XInternAtom(display_, "INCR", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    // The selection is owned and synced before the thread starts, so a test can read as soon as
    // the constructor returns. From here on only the thread uses the connection, until the
    // destructor has joined it.
    thread_ = std::thread([this] { run(); });
  }
  ~RogueOwner() {
    // The order matters: the loop must end and be joined before the connection is closed. It is
    // null here if the thread closed it itself.
    stop_ = true;
    thread_.join();
    if (display_) XCloseDisplay(display_);
  }

 private:
  void run() {
    Window requestor = 0;
    Atom property = 0;
    int chunks = 0;
    while (!stop_ && display_) {
      // XPending is asked first because XNextEvent would block and the stop flag would go unseen.
      // The pointer is tested on each pass, since nextChunk may close the connection in the middle
      // of this loop.
      while (display_ && XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest, requestor, property);
        // In an incremental transfer the requestor deletes the property to ask for the next piece.
        // Its first deletion, that of the INCR announcement, sets off the first chunk.
        if (ev.type == PropertyNotify && ev.xproperty.window == requestor && ev.xproperty.atom == property &&
            ev.xproperty.state == PropertyDelete)
          nextChunk(requestor, property, chunks);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void answer(const XSelectionRequestEvent& r, Window& requestor, Atom& property) {
    if (mode_ == Mode::NoAnswer) return;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // None means refusal and stays for each target but UTF8_STRING, so a reader that falls back to
    // STRING gets nothing from here.
    reply.property = None;
    if (r.target == utf8_) {
      if (mode_ == Mode::WrongFormat) {
        // Xlib takes 32-bit items as an array of long, even where a long has 64 bits.
        const long items[2] = {0x41424344, 0x45464748};
        XChangeProperty(display_, r.requestor, r.property, utf8_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items), 2);
      } else {
        // Deletions on the requestor's window are reported only once this mask is selected. It has
        // to happen before the reply, or the first deletion could be missed and the transfer would
        // never start.
        XSelectInput(display_, r.requestor, PropertyChangeMask);
        const long size = mode_ == Mode::IncrLiesSmall ? 1 : 1000;
        XChangeProperty(display_, r.requestor, r.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        requestor = r.requestor;
        property = r.property;
      }
      reply.property = r.property;
    }
    // Sent after the property is in place, because the requestor reads it on this event.
    XSendEvent(display_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  void nextChunk(Window requestor, Atom property, int& chunks) {
    auto put = [&](const std::string& bytes) {
      XChangeProperty(display_, requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      XFlush(display_);
    };
    switch (mode_) {
      case Mode::IncrEndless:
        put(std::string(4096, 'x'));
        break;
      case Mode::IncrLiesSmall:
        // Three chunks of 10240 bytes make 30720, against the one byte announced. The empty chunk
        // then marks the end of the transfer, and later deletions get no answer.
        if (chunks < 3) put(std::string(10240, 'y'));
        if (chunks == 3) put("");
        break;
      case Mode::IncrOwnerVanishes:
        if (chunks == 0) {
          put(std::string(100, 'z'));
        } else {
          // The second deletion ends the connection after 100 bytes were sent. The null pointer
          // stops both loops in run and keeps the destructor from closing it twice.
          XCloseDisplay(display_);
          display_ = nullptr;
        }
        break;
      // IncrSilent ends up here: it announced a transfer and leaves each deletion unanswered.
      default:
        break;
    }
    ++chunks;
  }

  Mode mode_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(X11ClipboardTest, MisbehavingOwnersGiveNoTextWithinTheirTimeLimits) {
  using Mode = RogueOwner::Mode;
  struct Row {
    const char* name;
    Mode mode;
    std::string expected;
  };
  // The endless row follows from the 65536 byte limit used below: 16 chunks of 4096 bytes just
  // reach it, and the 17th passes it with 69632.
  const Row rows[] = {
      {"no answer", Mode::NoAnswer, "<no text>"},
      {"wrong format", Mode::WrongFormat, "<no text>"},
      {"silent INCR", Mode::IncrSilent, "<no text>"},
      {"endless INCR", Mode::IncrEndless, "<too large: 69632>"},
      {"INCR lying about its size", Mode::IncrLiesSmall, std::string(30720, 'y')},
      {"owner vanishing mid-transfer", Mode::IncrOwnerVanishes, "<no text>"},
  };
  // Short steps let the modes that fall silent run out well within the 3 s allowed for each read.
  clipboard_->setStepTimeout(300ms);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t before = clipboard_->changeCount();
    {
      // The block ends the rogue and its connection before the next owner takes the selection.
      RogueOwner rogue(display(), row.mode);
      EXPECT_GT(clipboard_->changeCount(), before);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(textOf(clipboard_->readText(64 * 1024)), row.expected);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // Reading goes on with the next owner.
    auto owner = XclipOwner::start(display(), kGreeting);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(textOf(clipboard_->readText(1000)), kGreeting);
  }
}
}  // namespace
