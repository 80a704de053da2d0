// The glass kit drawn offscreen and checked by pixel at places computed from geometry.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "QtTestEnvironment.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/GlassNavRow.hpp"
#include "ui/kit/GlassSection.hpp"
#include "ui/kit/GlassToggleRow.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolIcon.hpp"

namespace {

// A known backing colour lets the expected result of each translucent fill be calculated.
const QColor kKitBackground(240, 240, 240);

// A plain window of a known colour that holds the widget under test.
struct Stage {
  QWidget window;
  QVBoxLayout* layout;
  explicit Stage(int width) {
    window.setAutoFillBackground(true);
    QPalette p = window.palette();
    p.setColor(QPalette::Window, kKitBackground);
    window.setPalette(p);
    // The layout belongs to the window, and widgets added to it become the window's children, so
    // the tests create them with new and never delete them.
    layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    window.setFixedWidth(width);
  }
  // Lays the children out and fits the height to them before drawing; the width stays as fixed by
  // the constructor. Some tests call this only for the layout and ignore the image, since
  // positions and sizes are not settled before it.
  QImage grab() {
    layout->activate();
    window.adjustSize();
    return grabWidget(window);
  }
};

// Gets the Qt application running before each test, because no widget may be constructed without
// one.
class GlassKit : public ::testing::Test {
 protected:
  void SetUp() override { qtTestApp(); }
};

// The darkest pixel (by luminance) inside a rectangle.
QColor darkest(const QImage& image, const QRect& r) {
  QColor best(255, 255, 255);
  // The right and bottom of a QRect are its last pixels, not one past them, so both loops include
  // them.
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.lightness() < best.lightness()) best = c;
    }
  return best;
}

// The two rows differ only in their last argument, which disables the second. Clicks show that the
// disabled one never writes its value; then both are drawn in the same state and the disabled one
// is compared, part by part, with the enabled one faded towards the background.
TEST_F(GlassKit, DisabledToggleRowKeepsItsBindingAndBlendsAt55Percent) {
  bool enabledValue = false, disabledValue = false;
  int enabledWrites = 0, disabledWrites = 0;
  Stage stage(360);
  auto* enabledRow = new GlassToggleRow(QStringLiteral("display"), Qt::red, QStringLiteral("Allow remote connections"),
                                        std::nullopt,
                                        {[&] { return enabledValue; }, [&](bool v) { enabledValue = v, ++enabledWrites; }},
                                        false);
  auto* disabledRow = new GlassToggleRow(QStringLiteral("display"), Qt::red, QStringLiteral("Allow remote connections"),
                                         std::nullopt,
                                         {[&] { return disabledValue; }, [&](bool v) { disabledValue = v, ++disabledWrites; }},
                                         true);
  stage.layout->addWidget(enabledRow);
  stage.layout->addWidget(disabledRow);
  stage.window.show();
  // The clicks below need real positions, so the layout is applied now rather than when events are
  // next processed.
  stage.layout->activate();

  QTest::mouseClick(disabledRow->toggle(), Qt::LeftButton);
  EXPECT_FALSE(disabledValue);
  EXPECT_EQ(disabledWrites, 0);
  EXPECT_FALSE(disabledRow->toggle()->isChecked());

  QTest::mouseClick(enabledRow->toggle(), Qt::LeftButton);
  EXPECT_TRUE(enabledValue);
  EXPECT_EQ(enabledWrites, 1);
  EXPECT_TRUE(enabledRow->toggle()->isChecked());
  // Both switches off for the comparison.
  enabledValue = false;
  // The value was changed behind the row's back; refresh makes the switch read it again through
  // the getter.
  enabledRow->refresh();

  const QImage image = stage.grab();
  // The enabled row is first in a layout without margins, so its own coordinates are also image
  // coordinates. Adding dy to a point gives the same spot in the disabled row.
  const int dy = disabledRow->y() - enabledRow->y();
  // The badge's tint fill, the darkest title pixel and the switch track.
  const QPoint fill = enabledRow->badge()->geometry().topLeft() + QPoint(2, 15);
  const QColor enabledFill = image.pixelColor(fill), disabledFill = image.pixelColor(fill + QPoint(0, dy));
  EXPECT_TRUE(near(enabledFill, blend(Qt::red, kKitBackground, Glass::kBadgeTintOpacity))) << qPrintable(enabledFill.name());
  // The expected colour starts from the enabled pixel as measured, so this checks the fade alone:
  // the tint over the background first, then that result over the background again at the disabled
  // opacity.
  EXPECT_TRUE(near(disabledFill, blend(enabledFill, kKitBackground, Glass::kDisabledOpacity))) << qPrintable(disabledFill.name());

  const QRect title = enabledRow->titleLabel()->geometry();
  const QColor enabledInk = darkest(image, title), disabledInk = darkest(image, title.translated(0, dy));
  // Letter shapes have no fixed place to sample, so the darkest pixel in each title's rectangle
  // stands for the ink, with a wider tolerance of 6.
  EXPECT_TRUE(near(disabledInk, blend(enabledInk, kKitBackground, Glass::kDisabledOpacity), 6))
      << qPrintable(enabledInk.name()) << " " << qPrintable(disabledInk.name());

  // Four pixels right of the centre lies on the track while the switch is off, which is why both
  // values were set to false first.
  const QPoint track = enabledRow->toggle()->geometry().center() + QPoint(4, 0);
  EXPECT_TRUE(near(image.pixelColor(track + QPoint(0, dy)), blend(image.pixelColor(track), kKitBackground, Glass::kDisabledOpacity)));
}

// A screen reader's toggle (or press) of a switch is a click: the row's setting changes,
// once, as with the pointer; a disabled row's switch offers no toggle and changes nothing.
TEST_F(GlassKit, ASwitchToggledThroughAccessibilityChangesItsSetting) {
  bool value = false, lockedValue = false;
  int writes = 0, lockedWrites = 0;
  Stage stage(360);
  auto* row = new GlassToggleRow(QStringLiteral("display"), Qt::red, QStringLiteral("Allow remote connections"),
                                 std::nullopt, {[&] { return value; }, [&](bool v) { value = v, ++writes; }}, false);
  auto* locked = new GlassToggleRow(QStringLiteral("display"), Qt::red, QStringLiteral("Keep awake"), std::nullopt,
                                    {[&] { return lockedValue; }, [&](bool v) { lockedValue = v, ++lockedWrites; }}, true);
  stage.layout->addWidget(row);
  stage.layout->addWidget(locked);
  stage.window.show();

  // Qt keeps and owns this interface, so the test does not delete it.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(row->toggle());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->actionInterface(), nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_TRUE(a->state().checkable);
  // The switch shows no text itself; a screen reader is given the title of its row.
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Allow remote connections"));
  ASSERT_FALSE(a->actionInterface()->actionNames().isEmpty());
  EXPECT_EQ(a->actionInterface()->actionNames().front(), QAccessibleActionInterface::toggleAction());
  a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(value);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(a->state().checked);
  // Press flips the switch just as toggle does: the value goes from true back to false, and the
  // second write is counted.
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(value);
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(row->toggle()->isChecked());

  QAccessibleInterface* l = QAccessible::queryAccessibleInterface(locked->toggle());
  ASSERT_NE(l, nullptr);
  // The action is missing from the list, yet it is still requested on the next line, since a
  // caller may ask for an action that was not offered.
  EXPECT_FALSE(l->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  l->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(lockedWrites, 0);
  EXPECT_FALSE(locked->toggle()->isChecked());
}

TEST_F(GlassKit, ClickOnTheBlankMiddleOfANavigationRowRunsItsActionOnce) {
  int runs = 0;
  Stage stage(420);
  auto* row = new GlassNavRow(QStringLiteral("network"), Qt::blue, QStringLiteral("Network"), QStringLiteral("All interfaces"),
                              [&] { ++runs; });
  stage.layout->addWidget(row);
  stage.window.show();
  stage.layout->activate();
  // Between the end of the texts and the chevron.
  int textsRight = 0;
  // Finds where the longest text ends, so the test does not depend on font widths.
  for (QWidget* child : row->findChildren<QLabel*>()) textsRight = std::max(textsRight, child->geometry().right());
  // Halfway between the end of the texts and a 20-pixel strip kept for the chevron. With texts
  // ending at 160 in a row 420 wide, x is (160 + 400) / 2 = 280.
  const QPoint blank((textsRight + row->width() - 20) / 2, row->height() / 2);
  // Proves that the point is bare row, not covered by a child, so the click tests the row's own
  // blank area.
  ASSERT_EQ(row->childAt(blank), nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, blank);
  EXPECT_EQ(runs, 1);
  // On the title label too (the labels take no clicks of their own).
  QTest::mouseClick(row, Qt::LeftButton, {}, row->findChildren<QLabel*>().first()->geometry().center());
  EXPECT_EQ(runs, 2);
}

TEST_F(GlassKit, BadgeOfSize30Has9PixelCornersAndA16PercentFill) {
  Stage stage(30);
  // An unknown symbol draws nothing, which leaves the plain fill to be sampled even at the centre.
  stage.layout->addWidget(new GlassIconBadge(QStringLiteral("no.such.symbol"), QColor(0, 0, 255), 30));
  const QImage image = stage.grab();
  ASSERT_EQ(image.size(), QSize(30, 30));
  const QColor fill = blend(QColor(0, 0, 255), kKitBackground, Glass::kBadgeTintOpacity);
  EXPECT_TRUE(near(image.pixelColor(15, 15), fill));
  EXPECT_TRUE(near(image.pixelColor(15, 0), fill));  // straight edges reach the border
  // Along the diagonal a 9-point corner crosses pixel 2 (about 2.6 in); an 8-point corner
  // would fill most of it, a 7-point one start in pixel 1, a 10-point one leave it almost
  // empty and an 11-point one cut into pixel 3.
  auto coverage = [&](int x, int y) {
    // Gives the share of the pixel that the badge covers: 0 where the colour is still the
    // background, 1 where it is the full fill, and between them on the smoothed edge of a corner.
    const QColor c = image.pixelColor(x, y);
    return (kKitBackground.blue() - c.blue() == 0) ? 0.0
                                                   : double(c.blue() - kKitBackground.blue()) / (fill.blue() - kKitBackground.blue());
  };
  for (auto corner : {QPoint(0, 0), QPoint(29, 0), QPoint(0, 29), QPoint(29, 29)}) {
    // The signs point inwards from each corner. From (29, 0) they are -1 and 1, so diag(2) reads
    // pixel (27, 2).
    const int sx = corner.x() == 0 ? 1 : -1, sy = corner.y() == 0 ? 1 : -1;
    auto diag = [&](int k) { return coverage(corner.x() + sx * k, corner.y() + sy * k); };
    // A corner of radius r meets the diagonal at r × (1 − 1/√2) from each side, which is 2.64 for
    // 9. Pixel 1 is therefore outside, pixel 2 is cut by the edge, and pixels 3 and 4 are inside.
    EXPECT_LT(diag(1), 0.05);
    EXPECT_GT(diag(2), 0.25);
    EXPECT_LT(diag(2), 0.75);
    EXPECT_GT(diag(3), 0.85);
    EXPECT_GT(diag(4), 0.95);
  }
}

TEST_F(GlassKit, SectionContentSits16InsideAndTheSectionTakesTheFullWidth) {
  Stage stage(500);
  auto* content = new QWidget;
  // A fixed size keeps the layout from stretching the content, so the section's height can be
  // worked out exactly.
  content->setFixedSize(120, 24);
  auto* trailing = new QWidget;
  trailing->setFixedSize(20, 20);
  auto* section = new GlassSection(QStringLiteral("Network"), QStringLiteral("network"), content, trailing);
  stage.layout->addWidget(section);
  stage.grab();
  EXPECT_EQ(section->width(), 500);
  const QPoint header = section->header()->mapTo(section, QPoint(0, 0));
  EXPECT_EQ(header, QPoint(16, 16));
  const QPoint at = content->mapTo(section, QPoint(0, 0));
  EXPECT_EQ(at.x(), 16);
  // The top padding, the header, then a gap of 14. With a header 20 high the content starts at 50,
  // and the section is 50 + 24 + 16 = 90 high.
  EXPECT_EQ(at.y(), 16 + section->header()->height() + 14);
  EXPECT_EQ(section->height(), at.y() + content->height() + 16);
  // The trailing accessory ends 16 inside the right edge.
  EXPECT_EQ(trailing->mapTo(section, QPoint(trailing->width(), 0)).x(), 500 - 16);
}

TEST_F(GlassKit, SectionWithoutSymbolStartsItsTitleAtTheLeadingEdge) {
  Stage stage(300);
  auto* section = new GlassSection(QStringLiteral("History"), std::nullopt, new QLabel(QStringLiteral("x")));
  stage.layout->addWidget(section);
  stage.grab();
  // The same 16 as the padding: without a symbol no room is kept for one in front of the title.
  EXPECT_EQ(section->titleLabel()->mapTo(section, QPoint(0, 0)).x(), 16);
}

TEST_F(GlassKit, ToggleRowSubtitlesWrapAndRowsWithoutOneCentreTheTitle) {
  const QString longText = QStringLiteral(
      "Installs a background component so the computer can be viewed remotely and unlocked by typing the password while "
      "locked.");
  bool on = true;
  Stage stage(300);
  auto* wrapped = new GlassToggleRow(QStringLiteral("lock.fill"), Qt::darkGreen, QStringLiteral("Remote while locked"),
                                     longText, {[&] { return on; }, [&](bool v) { on = v; }}, false);
  auto* plain = new GlassToggleRow(QStringLiteral("display"), Qt::darkGreen, QStringLiteral("Allow remote connections"),
                                   std::nullopt, {[&] { return on; }, [&](bool v) { on = v; }}, false);
  stage.layout->addWidget(wrapped);
  stage.layout->addWidget(plain);
  stage.grab();
  const QFontMetrics fm(wrapped->subtitleLabel()->font());
  // Three lines of text at the least, less 2 pixels for rounding; a subtitle cut to a single line
  // would be far lower.
  EXPECT_GE(wrapped->subtitleLabel()->height(), 3 * fm.lineSpacing() - 2) << "the subtitle is wrapped, not cut";
  // The wrapped text must also stop at least 8 pixels short of the switch.
  EXPECT_LE(wrapped->subtitleLabel()->geometry().right(), wrapped->toggle()->geometry().left() - 8);
  EXPECT_EQ(wrapped->subtitleLabel()->text(), longText);
  EXPECT_EQ(plain->sizeHint().height(), 30);
  // Centres are whole pixels, so an odd and an even height can differ by one even when properly
  // aligned.
  EXPECT_NEAR(plain->titleLabel()->geometry().center().y(), plain->badge()->geometry().center().y(), 1);
}

TEST_F(GlassKit, SymbolsAreTintedAndMissingOnesDrawNothing) {
  EXPECT_TRUE(SymbolIcon::exists(QStringLiteral("display")));
  EXPECT_FALSE(SymbolIcon::exists(QStringLiteral("no.such.symbol")));
  const QImage icon = SymbolIcon::pixmap(QStringLiteral("display.fill"), 24, QColor(200, 10, 10)).toImage();
  int opaque = 0;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x) {
      const QColor c = icon.pixelColor(x, y);
      // Only fully opaque pixels are compared, because the smoothed edges of the shape are partly
      // transparent.
      if (c.alpha() == 255) {
        ++opaque;
        EXPECT_EQ(c.rgb(), QColor(200, 10, 10).rgb());
      }
    }
  // Without this count an empty picture would pass, having no opaque pixel to compare.
  EXPECT_GT(opaque, 150);
  const QImage none = SymbolIcon::pixmap(QStringLiteral("no.such.symbol"), 24, Qt::black).toImage();
  for (int y = 0; y < none.height(); ++y)
    for (int x = 0; x < none.width(); ++x) ASSERT_EQ(none.pixelColor(x, y).alpha(), 0);
}

TEST_F(GlassKit, SegmentedControlSelectsByClickAndKeys) {
  SegmentedControl control({QStringLiteral("Account"), QStringLiteral("SSH 主机"), QStringLiteral("脚本")});
  control.resize(300, control.sizeHint().height());
  std::vector<int> changes;
  QObject::connect(&control, &SegmentedControl::currentChanged, [&](int i) { changes.push_back(i); });
  // Three segments share 300 pixels, so x = 250 falls in the third, index 2. The two Left keys
  // that follow give 1 and 0.
  QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(250, 10));
  QTest::keyClick(&control, Qt::Key_Left);
  QTest::keyClick(&control, Qt::Key_Left);
  QTest::keyClick(&control, Qt::Key_Left);  // already the first: nothing
  // The list has three entries for four inputs: a key that cannot move the selection sends no
  // signal.
  EXPECT_EQ(changes, (std::vector<int>{2, 1, 0}));
  // Valid indexes are 0 to 2; the selection stays where the keys left it rather than moving to the
  // nearest end.
  control.setCurrentIndex(7);  // out of range: ignored
  EXPECT_EQ(control.currentIndex(), 0);
}

TEST_F(GlassKit, ElidedLabelCutsWhatDoesNotFitAndKeepsItsFullTextAccessible) {
  const QString text = QStringLiteral("vurnpair:1:192.168.1.20:4859:very-long-token-that-does-not-fit");
  ElidedLabel label(text, TextStyle::caption, TextTone::secondary, Qt::ElideMiddle);
  // Keeps the natural height and makes the width too small for the text.
  label.resize(120, label.sizeHint().height());
  EXPECT_NE(label.shownText(), text);
  EXPECT_TRUE(label.shownText().contains(QStringLiteral("…")));
  // Assistive tools still get the whole text while the screen shows a shortened one.
  EXPECT_EQ(label.accessibleName(), text);
  // The size hint must come from the full text, not from the shortened one, or the label could
  // never grow back to show everything.
  label.resize(label.sizeHint());
  EXPECT_EQ(label.shownText(), text);
}

}  // namespace
