// Several monitors on Xorg with the dummy driver: two outputs side by side, then a
// monitor added with `xrandr --setmonitor`, which the viewer finds in the display list
// and streams; and a virtual display, listed, streamed and dropped.
#include <gtest/gtest.h>

#include "MediaHost.hpp"
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>

#include "XorgDummyServer.hpp"
#include "platform/x11/X11VirtualDisplay.hpp"
#include "platform/x11/X11DisplayModel.hpp"

namespace {
using vurn_client::SessionEvent;

// Gives the first display of exactly this size, or null. The pointer goes into the list, so the
// event holding that list must outlive the result. The size is enough to pick out the added
// monitor: the two outputs are set up as 1920x1080.
const vurn_proto::DisplayInfo* findSized(const SessionEvent::Displays& list, uint32_t w, uint32_t h) {
  for (const auto& d : list.displays)
    if (d.width == w && d.height == h) return &d;
  return nullptr;
}

TEST(MultiMonitorE2E, AMonitorAddedWithSetmonitorIsListedAndStreamed) {
  auto server = XorgDummyServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& x = **server;
  ASSERT_TRUE(x.xrandr({"--output", "DUMMY0", "--mode", "1920x1080"})) << "DUMMY0 has no 1920x1080 mode";
  auto second = x.enableOutput("DUMMY1", 1920, 1080, "DUMMY0");
  ASSERT_TRUE(second) << second.error();

  auto host = MediaHost::start(x.display());
  ASSERT_TRUE(host) << host.error();
  auto viewer = TestViewer::open((*host)->core().pairing(), 1280, 720);
  ASSERT_TRUE(viewer) << viewer.error();
  auto& v = **viewer;

  auto two = v.waitEvent([](const SessionEvent& e) {
    auto* d = e.get_if<SessionEvent::Displays>();
    return d && d->displays.size() == 2;
  });
  ASSERT_TRUE(two) << "no list of the two outputs";
  {
    const auto& list = *two->get_if<SessionEvent::Displays>();
    EXPECT_EQ(list.displays[0].name, "主屏");
    EXPECT_EQ(list.active, list.displays[0].id);
  }

  // A monitor of its own right of both outputs, on an enlarged screen.
  ASSERT_TRUE(x.xrandr({"--fb", "5120x1080"}));
  // Width and height are given as pixels/millimetres, then the offset: the monitor starts at x =
  // 3840, where the two 1920-wide outputs end. 3840 + 1280 = 5120 is why the screen is enlarged
  // first. "none" ties the monitor to no output.
  ASSERT_TRUE(x.xrandr({"--setmonitor", "BVTEST", "1280/338x720/190+3840+0", "none"}));
  (*host)->controller().refreshDisplays();
  auto three = v.waitEvent([](const SessionEvent& e) {
    auto* d = e.get_if<SessionEvent::Displays>();
    return d && d->displays.size() == 3;
  });
  ASSERT_TRUE(three) << "the added monitor is not listed";
  const auto* added = findSized(*three->get_if<SessionEvent::Displays>(), 1280, 720);
  ASSERT_NE(added, nullptr);
  const uint32_t id = added->id;

  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  {
    // Root coordinates: x = 3940 is column 100 of the monitor that starts at 3840. The braces end
    // the window's life before XCloseDisplay closes its connection.
    TestWindow white(display, 3840 + 100, 100, 400, 200, 0xFFFFFF);
    v.session().send_set_quality(3, false);  // native size
    v.session().send_subscribe_display(id);
    auto cfg = v.waitEvent([&](const SessionEvent& e) {
      auto* s = e.get_if<SessionEvent::StreamConfig>();
      return s && s->display == id && s->width == 1280 && s->height == 720;
    });
    // EXPECT rather than ASSERT: a fatal failure would return from the test and skip
    // XCloseDisplay.
    EXPECT_TRUE(cfg) << "no configuration of the added monitor's stream";
    // Pictures without the window are passed over until one matches. The white box should span
    // columns 100 to 499 (100 + 400 - 1) and rows 100 to 299 (100 + 200 - 1), give or take 2
    // pixels at each edge.
    auto picture = v.waitPicture(id, [](const DecodedPicture& p) {
      if (p.width != 1280 || p.height != 720) return false;
      Box b = lumaBox(p, 200, 255);
      return std::abs(b.left - 100) <= 2 && std::abs(b.top - 100) <= 2 && std::abs(b.right - 499) <= 2 &&
             std::abs(b.bottom - 299) <= 2;
    });
    EXPECT_TRUE(picture) << "the added monitor's stream does not show the window drawn on it";
  }
  XCloseDisplay(display);
}

// Null means either that the event is not a display list or that the list lacks this id, so the
// result serves directly as a wait condition. A found pointer is valid only as long as the event.
const vurn_proto::DisplayInfo* findID(const SessionEvent& e, uint32_t id) {
  auto* list = e.get_if<SessionEvent::Displays>();
  if (!list) return nullptr;
  for (const auto& d : list->displays)
    if (d.id == id) return &d;
  return nullptr;
}

TEST(MultiMonitorE2E, AVirtualDisplayIsStreamedAtNativeSizeAndOnceDroppedItsStreamShowsTheMainDisplay) {
  auto server = XorgDummyServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& x = **server;
  ASSERT_TRUE(x.xrandr({"--output", "DUMMY0", "--mode", "1920x1080"})) << "DUMMY0 has no 1920x1080 mode";
  auto host = MediaHost::start(x.display());
  ASSERT_TRUE(host) << host.error();
  auto viewer = TestViewer::open((*host)->core().pairing(), 1280, 720);
  ASSERT_TRUE(viewer) << viewer.error();
  auto& v = **viewer;
  ASSERT_TRUE(v.waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::Displays>(); }));

  auto made = X11VirtualDisplay::create(2532, 1170, false, x.display());
  ASSERT_TRUE(made) << made.error().description;
  // Copied out because it is needed after made is reset: the last wait below asks for pictures
  // under the id of a display that is gone.
  const uint32_t id = (*made)->displayID();
  (*host)->controller().refreshDisplays();
  auto listed = v.waitEvent([&](const SessionEvent& e) { return findID(e, id) != nullptr; });
  ASSERT_TRUE(listed) << "the virtual display is not in the viewer's display list";
  EXPECT_EQ(findID(*listed, id)->width, 2532u);
  EXPECT_EQ(findID(*listed, id)->height, 1170u);

  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  {
    // The virtual display is expected right of the 1920-wide main one, so x = 2020 is its column
    // 100. The two windows sit at different places on their displays, which lets the checks tell
    // whose picture a stream carries.
    TestWindow onVirtual(display, 1920 + 100, 100, 400, 200, 0xFFFFFF);
    TestWindow onMain(display, 300, 300, 200, 100, 0xFFFFFF);
    v.session().send_set_quality(3, false);  // native size
    v.session().send_subscribe_display(id);
    auto cfg = v.waitEvent([&](const SessionEvent& e) {
      auto* s = e.get_if<SessionEvent::StreamConfig>();
      return s && s->display == id && s->width == 2532 && s->height == 1170;
    });
    EXPECT_TRUE(cfg) << "no native-size configuration of the virtual display's stream";
    auto picture = v.waitPicture(id, [](const DecodedPicture& p) {
      if (p.width != 2532 || p.height != 1170) return false;
      Box b = lumaBox(p, 200, 255);
      return std::abs(b.left - 100) <= 2 && std::abs(b.top - 100) <= 2 && std::abs(b.right - 499) <= 2 &&
             std::abs(b.bottom - 299) <= 2;
    });
    EXPECT_TRUE(picture) << "the virtual display's stream does not show the window drawn on it";

    // Dropped: the stream that asked for it shows the main display.
    made->reset();
    (*host)->controller().refreshDisplays();
    // Same id, other content: a match needs the main display's size and the box of onMain, columns
    // 300 to 499 and rows 300 to 399. onVirtual starts at x = 2020, past the main display's last
    // column 1919, so it cannot widen the box.
    auto fallback = v.waitPicture(id, [](const DecodedPicture& p) {
      if (p.width != 1920 || p.height != 1080) return false;
      Box b = lumaBox(p, 200, 255);
      return std::abs(b.left - 300) <= 2 && std::abs(b.top - 300) <= 2 && std::abs(b.right - 499) <= 2 &&
             std::abs(b.bottom - 399) <= 2;
    });
    EXPECT_TRUE(fallback) << "the dropped display's stream does not show the main display";
  }
  XCloseDisplay(display);
}
}  // namespace
