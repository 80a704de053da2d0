// The view on a real X server (Xvfb): the primary selection with another X client, and
// keys typed through XTest.
#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <qpa/qwindowsysteminterface_p.h>

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>
#include <vector>

#include "TerminalQtTestSupport.hpp"
#include "XvfbServer.hpp"
#include "terminal/TerminalView.hpp"

// Xlib last: its macros (None, Bool, …) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The root window says, as the window managers of desktops do, that windows keep their
// user time on a window of its own (where Qt's changes of it come back to no one).
void announceUserTimeWindows(const std::string& display);

XvfbServer& xserver() {
  static std::unique_ptr<XvfbServer> server = [] {
    auto s = XvfbServer::start();
    if (!s) throw std::runtime_error(s.error());
    announceUserTimeWindows((*s)->display());
    setenv("DISPLAY", (*s)->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Qt's compose input method, which takes the dead keys and the keys that follow them.
    setenv("QT_IM_MODULE", "compose", 1);
    return std::move(*s);
  }();
  return *server;
}

void announceUserTimeWindows(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  Atom supported = XInternAtom(dpy, "_NET_WM_USER_TIME_WINDOW", False);
  XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&supported), 1);
  XCloseDisplay(dpy);
}

// Waits for an X event of `type` on `dpy` for up to `ms` milliseconds.
bool nextEvent(Display* dpy, int type, XEvent& ev, int ms) {
  for (int waited = 0; waited < ms;) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (ev.type == type) return true;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 20);
    waited += 20;
  }
  return false;
}

// Another X client: reads the primary selection, or owns it with a text of its own.
class SelectionPeer {
 public:
  SelectionPeer() : dpy_(XOpenDisplay(xserver().display().c_str())) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    prop_ = XInternAtom(dpy_, "PEER_SELECTION", False);
  }
  ~SelectionPeer() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  // Blocks its caller's thread: run it apart from the Qt thread, which must answer.
  std::string readPrimary() {
    XConvertSelection(dpy_, XA_PRIMARY, utf8_, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!nextEvent(dpy_, SelectionNotify, ev, 5000) || ev.xselection.property == None) return "<none>";
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, win_, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
  }

  void ownPrimary(const std::string& text) {
    XSetSelectionOwner(dpy_, XA_PRIMARY, win_, CurrentTime);
    XFlush(dpy_);
    server_ = std::thread([this, text] {
      while (!stop_) {
        XEvent ev;
        if (!nextEvent(dpy_, SelectionRequest, ev, 100)) continue;
        XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = req.property;
        if (req.target == targets_) {
          Atom list[] = {targets_, utf8_};
          XChangeProperty(dpy_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 2);
        } else if (req.target == utf8_ || req.target == XA_STRING) {
          XChangeProperty(dpy_, req.requestor, req.property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
          reply.property = None;
        }
        XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
      }
    });
  }

 private:
  Display* dpy_;
  Window win_;
  Atom utf8_, targets_, prop_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

struct XRecorder final : TerminalViewDelegate {
  std::string sent;
  void send(TerminalView&, std::string_view data) override { sent.append(data); }
};

template <class View = TerminalView>
std::unique_ptr<View> shownView() {
  xserver();
  terminalTestApp();
  auto view = std::make_unique<View>(QRect(0, 0, 500, 300));
  TerminalViewOptions options;
  options.font = terminalTestFont();
  view->setOptions(options);
  view->show();
  view->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  return view;
}

TEST(TerminalX11, SelectionBecomesThePrimaryAndMiddleClickPastesIt) {
  auto view = shownView();
  XRecorder rec;
  view->setDelegate(&rec);
  view->feed("select these words please");
  view->processPendingOutput();
  const QSize cell = view->cellSize();
  const int y = cell.height() / 2;
  QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(7 * cell.width(), y));
  QTest::mouseMove(view.get(), QPoint(18 * cell.width(), y));
  QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(18 * cell.width(), y));

  SelectionPeer peer;
  auto primary = std::async(std::launch::async, [&] { return peer.readPrimary(); });
  ASSERT_TRUE(waitUntil([&] { return primary.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(primary.get(), "these words");

  SelectionPeer owner;
  owner.ownPrimary("pasted from elsewhere\n");
  // Qt learns that it lost the selection from an X event; until then it pastes its own.
  ASSERT_TRUE(waitUntil([] { return !QGuiApplication::clipboard()->ownsSelection(); }));
  view->feed("\x1b[?2004h");
  view->processPendingOutput();
  QTest::mouseClick(view.get(), Qt::MiddleButton, Qt::NoModifier, QPoint(cell.width(), y));
  EXPECT_TRUE(waitUntil([&] { return !rec.sent.empty(); }));
  EXPECT_EQ(rec.sent, "\x1b[200~pasted from elsewhere\r\x1b[201~");
}

TEST(TerminalX11, KeysTypedThroughXTest) {
  auto view = shownView();
  XRecorder rec;
  view->setDelegate(&rec);
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  Display* dpy = XOpenDisplay(xserver().display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto key = [&](KeySym sym, std::initializer_list<KeySym> mods = {}) {
    for (KeySym m : mods) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, m), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), False, 0);
    for (KeySym m : mods) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, m), False, 0);
    XFlush(dpy);
  };
  const struct {
    KeySym sym;
    std::initializer_list<KeySym> mods;
    std::string want;
  } cases[] = {
      {XK_a, {}, "a"},
      {XK_a, {XK_Shift_L}, "A"},
      {XK_Left, {}, "\x1b[D"},
      {XK_b, {XK_Alt_L}, "\x1b" "b"},
      {XK_c, {XK_Control_L}, "\x03"},
      {XK_Return, {}, "\r"},
      {XK_BackSpace, {}, "\x7f"},
      {XK_F2, {}, "\x1bOQ"},
  };
  for (const auto& c : cases) {
    rec.sent.clear();
    key(c.sym, c.mods);
    EXPECT_TRUE(waitUntil([&] { return rec.sent.size() >= c.want.size(); }, 3000));
    EXPECT_EQ(rec.sent, c.want) << XKeysymToString(c.sym);
  }
  // Keys that arrive together (typed faster than the view takes them) come out in order.
  rec.sent.clear();
  for (const char c : std::string("Burst Of Keys")) {
    const KeySym sym = c == ' ' ? XK_space : static_cast<KeySym>(std::tolower(c));
    if (std::isupper(c)) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Shift_L), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), False, 0);
    if (std::isupper(c)) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Shift_L), False, 0);
  }
  XFlush(dpy);
  EXPECT_TRUE(waitUntil([&] { return rec.sent.size() >= 13; }, 3000));
  EXPECT_EQ(rec.sent, "Burst Of Keys");
  XCloseDisplay(dpy);
}

// Whether Qt delivers window-system events (keys, clicks, exposures) as it reads them.
bool deliveredSynchronously() { return QWindowSystemInterfacePrivate::synchronousWindowSystemEvents; }

// The key presses and releases the X server sent this process, seen before Qt handles them.
class KeyPressSeen final : public QAbstractNativeEventFilter {
 public:
  KeyPressSeen() { QCoreApplication::instance()->installNativeEventFilter(this); }
  ~KeyPressSeen() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto kind = static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f;
    if (kind == XCB_KEY_PRESS) ++presses;
    if (kind == XCB_KEY_RELEASE) ++releases;
    return false;
  }
  int presses = 0;
  int releases = 0;
};

// Whether delivery was synchronous when a key reached the view.
struct ImmediacySpy final : QObject {
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::ShortcutOverride) immediate.push_back(deliveredSynchronously());
    return false;
  }
  std::vector<bool> immediate;
};

// A key press the view gets is delivered as Qt reads it, and only that key: one that an
// input method takes (dead acute, the start of a compose sequence) never reaches the
// view, and delivery is queued again once Qt has handled it, with no other X event
// coming after it; the sequence's character and the keys after it still reach the
// program.
TEST(TerminalX11, OnlyTheKeyIsDeliveredSynchronouslyAlsoWhenAnInputMethodTakesIt) {
  auto view = shownView();
  XRecorder rec;
  view->setDelegate(&rec);
  ImmediacySpy spy;
  view->installEventFilter(&spy);
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  Display* dpy = XOpenDisplay(xserver().display().c_str());
  ASSERT_NE(dpy, nullptr);
  // Dead acute on a key code of its own (Qt reads the new map before the keys: the server
  // tells it first).
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  KeyCode dead = 0;
  for (int code = maxCode; code >= minCode && dead == 0; --code)
    if (std::all_of(map + (code - minCode) * perCode, map + (code - minCode + 1) * perCode,
                    [](KeySym k) { return k == NoSymbol; }))
      dead = static_cast<KeyCode>(code);
  XFree(map);
  ASSERT_NE(dead, 0) << "no free key code";
  KeySym deadAcute = XK_dead_acute;
  XChangeKeyboardMapping(dpy, dead, 1, &deadAcute, 1);
  // Held down, it must not repeat (a repeat would end the sequence).
  XKeyboardControl repeat{};
  repeat.key = dead;
  repeat.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &repeat);
  XSync(dpy, False);
  auto type = [&](KeyCode code) {
    XTestFakeKeyEvent(dpy, code, True, 0);
    XTestFakeKeyEvent(dpy, code, False, 0);
    XFlush(dpy);
  };

  type(XKeysymToKeycode(dpy, XK_a));
  ASSERT_TRUE(waitUntil([&] { return rec.sent == "a"; }, 3000)) << rec.sent;
  EXPECT_EQ(spy.immediate, std::vector<bool>{true}) << "the key was not delivered as it was read";
  EXPECT_FALSE(deliveredSynchronously());

  // The dead key's press alone: no X event follows it.
  KeyPressSeen seen;
  XTestFakeKeyEvent(dpy, dead, True, 0);
  XFlush(dpy);
  ASSERT_TRUE(waitUntil([&] { return seen.presses == 1; }, 3000));
  EXPECT_TRUE(waitUntil([] { return !deliveredSynchronously(); }, 3000))
      << "window-system events stay synchronous after a key an input method took";
  EXPECT_EQ(rec.sent, "a");
  XTestFakeKeyEvent(dpy, dead, False, 0);
  type(XKeysymToKeycode(dpy, XK_e));
  EXPECT_TRUE(waitUntil([&] { return rec.sent == "a\u00e9"; }, 3000)) << rec.sent;
  // b comes once e's release is handled: a key read while an earlier event still waits is
  // queued behind it, as it must be (a busy machine reads them in one go).
  EXPECT_TRUE(waitUntil([&] { return seen.releases == 2 && QWindowSystemInterface::windowSystemEventsQueued() == 0; },
                        3000));
  type(XKeysymToKeycode(dpy, XK_b));
  EXPECT_TRUE(waitUntil([&] { return rec.sent == "a\u00e9" "b"; }, 3000)) << rec.sent;
  EXPECT_EQ(spy.immediate, (std::vector<bool>{true, true}));
  EXPECT_FALSE(deliveredSynchronously());

  KeySym none = NoSymbol;
  XChangeKeyboardMapping(dpy, dead, 1, &none, 1);
  repeat.auto_repeat_mode = AutoRepeatModeDefault;
  XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &repeat);
  XCloseDisplay(dpy);
}

// The pixels of a whole top-level window as the X server has them, as RGB32.
QImage windowPixels(Display* dpy, const QWidget& top) {
  XImage* x = XGetImage(dpy, static_cast<Window>(top.winId()), 0, 0, static_cast<unsigned>(top.width()),
                        static_cast<unsigned>(top.height()), AllPlanes, ZPixmap);
  if (x == nullptr) return {};
  QImage image(top.width(), top.height(), QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int c = 0; c < image.width(); ++c) image.setPixel(c, y, 0xFF000000u | (XGetPixel(x, c, y) & 0xFFFFFFu));
  XDestroyImage(x);
  return image;
}

// The view's pixels as the X server has them, left of the scroll bar, as RGB32.
QImage screenPixels(Display* dpy, const TerminalView& view) {
  const QImage whole = windowPixels(dpy, view);
  return whole.isNull() ? whole : whole.copy(0, 0, view.width() - view.findChild<QScrollBar*>()->width(), view.height());
}

// Output in pieces the way programs write it (single echoed characters close together and
// apart, a burst larger than what is parsed at once, the cursor at the last column and
// moved about) ends on the screen exactly as a view that was given all of it at once paints
// it: no row, cursor trace or part of a burst is left behind.
TEST(TerminalX11, OutputInPiecesEndsFullyPainted) {
  auto view = shownView();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  std::vector<std::pair<std::string, int>> pieces;  // output and the pause after it, in ms
  for (const char c : std::string("echo typed")) pieces.emplace_back(std::string(1, c), c == ' ' ? 20 : 2);
  pieces.emplace_back("\r\n", 0);
  std::string burst;
  for (int i = 0; i < 400; ++i) burst += "line " + std::to_string(i) + " of a burst that scrolls the screen\r\n";
  pieces.emplace_back(burst, 0);
  for (const char c : std::string("after")) pieces.emplace_back(std::string(1, c), 1);
  pieces.emplace_back("\x1b[5;1H\x1b[2K", 25);
  pieces.emplace_back("\x1b[1;" + std::to_string(view->cols()) + "HZ", 3);  // the last column
  pieces.emplace_back("\x1b[3;10H\x1b[1;31mred\x1b[0m", 0);
  // a wide character, then a narrow one over each of its halves, painted apart
  pieces.emplace_back("\x1b[7;3H\u4e2d\u6587\u4e2d", 3);
  pieces.emplace_back("\x1b[7;4Hx", 3);
  pieces.emplace_back("\x1b[7;7Hy", 3);
  pieces.emplace_back("\x1b[4 q", 3);  // the cursor changes its shape where it stands
  pieces.emplace_back("\x1b[?25l", 0);  // no cursor at the end: only its traces could remain
  std::string all;
  for (const auto& [bytes, pauseMs] : pieces) {
    view->feed(bytes);
    all += bytes;
    QTest::qWait(pauseMs);
  }

  TerminalView reference(view->geometry());
  TerminalViewOptions options;
  options.font = terminalTestFont();
  reference.setOptions(options);
  reference.feed(all);
  reference.processPendingOutput();
  ASSERT_EQ(reference.cols(), view->cols());
  ASSERT_EQ(reference.rows(), view->rows());
  const QImage want = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);

  Display* dpy = XOpenDisplay(xserver().display().c_str());
  ASSERT_NE(dpy, nullptr);
  QImage got;
  const bool same = waitUntil(
      [&] {
        got = screenPixels(dpy, *view);
        return !got.isNull() && got == want.copy(got.rect());
      },
      3000);
  XCloseDisplay(dpy);
  if (!same && !got.isNull()) {
    int firstRow = -1, differing = 0;
    for (int y = 0; y < got.height(); ++y)
      for (int x = 0; x < got.width(); ++x)
        if (got.pixel(x, y) != want.pixel(x, y)) {
          ++differing;
          if (firstRow < 0) firstRow = y / view->cellSize().height();
        }
    ADD_FAILURE() << differing << " pixels differ, the first in row " << firstRow;
  }
  EXPECT_TRUE(same);
}

// Counts the paint events a widget gets.
struct PaintCounter final : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// What the window shows once the server has taken everything sent to it: the same
// picture twice in a row, a moment apart.
QImage settledPixels(Display* dpy, const QWidget& top) {
  QImage last;
  QImage now;
  waitUntil(
      [&] {
        last = now;
        QTest::qWait(30);
        now = windowPixels(dpy, top);
        return !now.isNull() && now == last;
      },
      3000);
  return now;
}

// A view painted in part, at its first cell, each time a slice of a flood of output leaves
// more to parse: as when another widget over it closes or part of its window is exposed
// while a program floods it.
struct InterruptedView final : TerminalView {
  using TerminalView::TerminalView;
  int interruptions = 0;
  void pendingOutputChanged(size_t pendingBytes) override {
    if (pendingBytes == 0) return;
    ++interruptions;
    repaint(QRect(0, 0, 1, 1));
  }
};

// Changes held back while a flood is parsed (a text in one of its slices) reach the screen
// even though the view is painted elsewhere in the meantime and the rest of the flood
// changes other cells only.
TEST(TerminalX11, ChangesHeldDuringAFloodSurviveAPaintOfAnotherPart) {
  auto owned = shownView<InterruptedView>();
  InterruptedView& view = *owned;
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  // one row written over and over, a text on another row, then the first row again
  std::string flood = "\x1b[10;1H";
  while (flood.size() < (4u << 20)) flood += "the tenth row, written over and over\r";
  flood += "\x1b[6;3Hshown in the middle of the flood\x1b[10;1H";
  while (flood.size() < (8u << 20)) flood += "the tenth row, written over and over\r";
  QTest::qWait(50);
  view.feed("z");  // painted at once: the flood's first slice then ends within a frame
  view.feed(flood);
  ASSERT_TRUE(waitUntil([&] { return view.pendingOutputBytes() == 0; }, 60000));
  EXPECT_GT(view.interruptions, 0);
  Display* dpy = XOpenDisplay(xserver().display().c_str());
  ASSERT_NE(dpy, nullptr);
  const QImage shown = settledPixels(dpy, view);
  XCloseDisplay(dpy);
  ASSERT_FALSE(shown.isNull());
  EXPECT_TRUE(shown == view.grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// Echoes typed one at a time are painted into the window without a widget paint; what
// they leave on the screen, the cursor of every shape and the outline of an unfocused
// one included, is exactly what a paint of the whole view shows.
TEST(TerminalX11, EchoesPaintedAtOnceMatchAWholePaint) {
  auto view = shownView();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  Display* dpy = XOpenDisplay(xserver().display().c_str());
  ASSERT_NE(dpy, nullptr);
  PaintCounter counter;
  view->installEventFilter(&counter);
  const struct {
    const char* name;
    const char* shape;  // the cursor's shape, as a program sets it
    bool focused;
  } cases[] = {
      {"block", "\x1b[2 q", true},
      {"underline", "\x1b[4 q", true},
      {"bar", "\x1b[6 q", true},
      {"outline of an unfocused view", "\x1b[2 q", false},
  };
  int row = 1;
  for (const auto& c : cases) {
    if (c.focused) {
      view->setFocus();
    } else {
      view->clearFocus();
    }
    view->feed(std::string("\x1b[") + std::to_string(row) + ";1H" + c.shape);
    QTest::qWait(50);
    counter.paints = 0;
    // a character, one overwritten, a wide one, and back over it: each after a pause, as
    // typed
    for (const std::string piece : {"e", "c", "h", "\b", "\u4e2d", "o\b\b", " x"}) {
      view->feed(piece);
      QTest::qWait(25);
    }
    EXPECT_EQ(counter.paints, 0) << c.name << ": the echoes went through widget paints";
    const QImage atOnce = settledPixels(dpy, *view);
    ASSERT_FALSE(atOnce.isNull());
    EXPECT_TRUE(atOnce == view->grab().toImage().convertToFormat(QImage::Format_RGB32)) << c.name;
    row += 2;
  }
  view->removeEventFilter(&counter);
  XCloseDisplay(dpy);
}

// Output under another widget of the window (a label of the window over the view, the
// view's own find bar) leaves that widget whole, and output beside it still shows.
TEST(TerminalX11, OutputUnderAnotherWidgetLeavesItWhole) {
  xserver();
  terminalTestApp();
  QWidget top;
  top.resize(520, 330);
  auto* view = new TerminalView(QRect(12, 20, 500, 300), &top);  // away from the window's corner
  TerminalViewOptions options;
  options.font = terminalTestFont();
  view->setOptions(options);
  auto* label = new QLabel(QStringLiteral("over the view"), &top);
  label->setAutoFillBackground(true);
  label->setGeometry(12, 20, 150, view->cellSize().height() * 2);
  label->raise();
  top.show();
  top.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
  view->setFocus();
  view->showFindBar();
  view->setFocus();
  Display* dpy = XOpenDisplay(xserver().display().c_str());
  ASSERT_NE(dpy, nullptr);
  QTest::qWait(50);
  const int cols = view->cols();
  // under the label, under the find bar (at the top right), and in the open between
  const std::string places[] = {"\x1b[1;2H", "\x1b[1;" + std::to_string(cols - 3) + "H", "\x1b[2;30H",
                                "\x1b[8;5H"};
  for (const std::string& at : places) {
    view->feed(at);
    for (const char c : std::string("typed")) {
      view->feed(std::string(1, c));
      QTest::qWait(20);
    }
  }
  const QImage shown = settledPixels(dpy, top);
  XCloseDisplay(dpy);
  ASSERT_FALSE(shown.isNull());
  EXPECT_TRUE(shown == top.grab().toImage().convertToFormat(QImage::Format_RGB32));
}

}  // namespace
