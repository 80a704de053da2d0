// Virtual displays on Xorg with the dummy driver, checked with xrandr and the display
// model; Xvfb, whose screen cannot grow, does not support them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "XorgDummyServer.hpp"
#include "XvfbServer.hpp"
#include "platform/x11/X11VirtualDisplay.hpp"
#include "platform/x11/X11DisplayModel.hpp"

// Makes virtual displays on a real X server and checks the outcome from outside the class under
// test, through xrandr's text and through a freshly opened display model. The fixture starts a
// server for each test and remembers its first screen size, from which the expected positions and
// sizes are worked out. A display lasts as long as the object that create() returns, so the tests
// remove one by resetting its pointer. Refused requests must leave the monitor list and the screen
// as they were.
extern char** environ;

namespace {
// 0x0 stands for a size that could not be read.
struct ScreenSize {
  int width = 0, height = 0;
  bool operator==(const ScreenSize&) const = default;
};

class VirtualDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = XorgDummyServer::start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    original_ = screen();
    // screen() answers 0x0 when xrandr fails; stopping here keeps later sums from being built on
    // that.
    ASSERT_GT(original_.width, 0);
  }
  const std::string& display() { return server_->display(); }
  ScreenSize screen() {
    auto out = server_->xrandr({"--current"});
    if (!out) return {};
    ScreenSize size;
    const auto at = out->find("current ");
    // Reads "current 1024 x 768" as 1024 and 768. A partial match returns a fresh 0x0 rather than
    // a half-filled size.
    if (at == std::string::npos || std::sscanf(out->c_str() + at, "current %d x %d", &size.width, &size.height) != 2)
      return {};
    return size;
  }
  // `xrandr --listmonitors`, one line per monitor after the count.
  std::string monitors() {
    auto out = server_->xrandr({"--listmonitors"});
    // On failure the error text takes the list's place, so a failed expectation prints it.
    return out ? *out : out.error();
  }
  std::expected<ShareableContent, std::string> content() {
    // Opened anew for each call, so the answer reflects the server's present state and not what an
    // earlier model saw.
    auto model = X11DisplayModel::open(display());
    if (!model) return std::unexpected(model.error());
    return (*model)->content();
  }

  std::unique_ptr<XorgDummyServer> server_;
  ScreenSize original_;
};

// A plain TEST, so the fixture's Xorg is not started for it.
TEST(VirtualDisplayOnXvfb, NotSupportedAndCreationChangesNothing) {
  auto x = XvfbServer::start();
  ASSERT_TRUE(x) << x.error();
  EXPECT_FALSE(X11VirtualDisplay::isSupported((*x)->display()));
  // Xvfb speaks RandR 1.5, but its screen's maximum is its size.
  EXPECT_EQ(X11VirtualDisplay::support((*x)->display()), X11VirtualDisplay::Support::fixedScreen);
  EXPECT_EQ(X11VirtualDisplay::support(":65000"), X11VirtualDisplay::Support::noDisplay);
  auto created = X11VirtualDisplay::create(800, 600, false, (*x)->display());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().description, "此 X 服务器无法添加显示器（需要 RandR 1.5 和可扩大的屏幕）");
}

TEST_F(VirtualDisplayTest, MonitorsAreListedWithTheirSizesAndDropRemovesOnlyTheirOwn) {
  EXPECT_TRUE(X11VirtualDisplay::isSupported(display()));
  EXPECT_EQ(X11VirtualDisplay::support(display()), X11VirtualDisplay::Support::supported);
  auto first = X11VirtualDisplay::create(2532, 1170, false, display());
  ASSERT_TRUE(first) << first.error().description;
  auto second = X11VirtualDisplay::create(2532, 1170, true, display());
  ASSERT_TRUE(second) << second.error().description;
  const auto& a = **first;
  const auto& b = **second;
  EXPECT_NE(a.displayID(), b.displayID());
  EXPECT_EQ(a.widthPx(), 2532);
  EXPECT_EQ(a.heightPx(), 1170);
  // The part after the last '-' is taken from the name itself, so this pins the prefix and this
  // process's pid but leaves the suffix open.
  EXPECT_EQ(a.name(), "Brolvane Vurn " + std::to_string(getpid()) + "-" + a.name().substr(a.name().rfind('-') + 1));

  // 2532 px at 110 points per inch is 585 mm wide, 1170 px 270 mm high; half with hiDPI.
  const std::string list = monitors();
  // Monitors line up rightwards from the old screen edge: on a screen 1024 wide the first would
  // start at 1024 and the second at 3556.
  const std::string x1 = std::to_string(original_.width), x2 = std::to_string(original_.width + 2532);
  EXPECT_NE(list.find(a.name() + " 2532/585x1170/270+" + x1 + "+0"), std::string::npos) << list;
  EXPECT_NE(list.find(b.name() + " 2532/292x1170/135+" + x2 + "+0"), std::string::npos) << list;
  // Widths add up while the height is the larger of the two, since the monitors stand side by side
  // at y = 0.
  EXPECT_EQ(screen(), (ScreenSize{original_.width + 2 * 2532, std::max(original_.height, 1170)}));

  auto listed = content();
  ASSERT_TRUE(listed) << listed.error();
  // Points into `listed`, so it must not be used once `listed` is assigned again further down.
  const CaptureDisplay* shown = listed->find(a.displayID());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(*shown, (CaptureDisplay{a.displayID(), a.name(), original_.width, 0, 2532, 1170}));
  ASSERT_NE(listed->find(b.displayID()), nullptr);

  // Dropping the right one shrinks the screen to what remains.
  const uint32_t secondID = b.displayID();
  // Copied before the reset, because `a` and `b` are references into the displays about to be
  // destroyed.
  const std::string firstName = a.name(), secondName = b.name();
  second->reset();
  // The trailing space ends the name, so a suffix of 1 would not match one of 10.
  EXPECT_EQ(monitors().find(secondName + " "), std::string::npos);
  EXPECT_NE(monitors().find(firstName + " "), std::string::npos);
  EXPECT_EQ(screen(), (ScreenSize{original_.width + 2532, std::max(original_.height, 1170)}));
  listed = content();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find(secondID), nullptr);

  first->reset();
  EXPECT_EQ(monitors().find("Brolvane Vurn"), std::string::npos) << monitors();
  EXPECT_EQ(screen(), original_);
}

TEST_F(VirtualDisplayTest, SizesOutsideTheScreenRangeNeverReachTheServer) {
  const std::string before = monitors();
  // Covers zero, negative and oversized values on either side. With INT_MAX, adding the current
  // screen width would overflow an int, so the range has to be checked before any such sum.
  const std::pair<int, int> sizes[] = {{0, 600}, {800, 0}, {-5, 600}, {800, -1}, {40000, 600},
                                       {800, 40000}, {INT_MAX, 1}, {INT_MIN, INT_MIN}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto created = X11VirtualDisplay::create(w, h, false, display());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().description, "显示器尺寸超出屏幕范围（XRRGetScreenSizeRange）");
  }
  EXPECT_EQ(monitors(), before);
  EXPECT_EQ(screen(), original_);
}

TEST_F(VirtualDisplayTest, MonitorsLeftByEndedProcessesAreRemovedFirst) {
  // The pid of a process that has ended.
  pid_t gone = -1;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
  // Reaps the child. Until then it would remain as a zombie and its pid would still count as
  // existing.
  waitpid(gone, nullptr, 0);
  const std::string orphan = "Brolvane Vurn " + std::to_string(gone) + "-1";
  const std::string living = "Brolvane Vurn 1-1";  // pid 1 always runs
  const std::string left = std::to_string(original_.width);
  // The screen is widened by 600 first to make room for two monitors of 300 each: the orphan at
  // the old edge, the living one right after it.
  ASSERT_TRUE(server_->xrandr({"--fb", std::to_string(original_.width + 600) + "x" + std::to_string(original_.height)}));
  ASSERT_TRUE(server_->xrandr({"--setmonitor", orphan, "300/80x200/50+" + left + "+0", "none"}));
  ASSERT_TRUE(server_->xrandr({"--setmonitor", living, "300/80x200/50+" + std::to_string(original_.width + 300) + "+0", "none"}));

  // Creating a display is what triggers the clean-up; nothing else here asks for it.
  auto created = X11VirtualDisplay::create(640, 480, false, display());
  ASSERT_TRUE(created) << created.error().description;
  const std::string list = monitors();
  EXPECT_EQ(list.find(orphan), std::string::npos) << list;
  EXPECT_NE(list.find(living), std::string::npos) << list;
  // The living one keeps its place; the new one goes right of it.
  const auto at = list.find((*created)->name() + " ");
  ASSERT_NE(at, std::string::npos) << list;
  int w = 0, mw = 0, h = 0, mh = 0, x = 0, y = 0;
  // Parsing starts just behind the name, whose own digits would otherwise be in the way. All six
  // numbers must be read, though the millimetres are not compared.
  ASSERT_EQ(std::sscanf(list.c_str() + at + (*created)->name().size(), " %d/%dx%d/%d+%d+%d", &w, &mw, &h, &mh, &x, &y), 6)
      << list;
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // The 300 px the orphan held are not reused: on a screen 1024 wide the living monitor stays at
  // 1324 and the new one starts at 1624.
  EXPECT_EQ(x, original_.width + 600);
}
}  // namespace
