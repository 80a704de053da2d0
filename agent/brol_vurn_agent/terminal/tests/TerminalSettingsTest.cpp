// Terminal preferences: loading, writing through, the revision count, and applying them
// to a view.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QTemporaryDir>
#include <QVariant>

#include <cmath>

#include "TerminalQtTestSupport.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/TerminalView.hpp"

namespace {

struct SettingsFiles {
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> open() { return UserDefaults::open(dir.filePath(QStringLiteral("defaults.json"))); }
};

TEST(TerminalSettings, EmptyDefaultsGiveTheStandardPreferences) {
  terminalTestApp();
  SettingsFiles files;
  auto defaults = files.open();
  TerminalSettings s(defaults);
  EXPECT_EQ(s.theme(), MacTerminalTheme::dark);
  EXPECT_EQ(s.fontSize(), 13);
  EXPECT_EQ(s.fontName(), QString());
  EXPECT_TRUE(s.mouseReporting());
  EXPECT_TRUE(s.optionAsMeta());
  EXPECT_FALSE(s.autoReconnect());
  EXPECT_EQ(s.revision(), 0);
  EXPECT_FALSE(defaults->contains(QStringLiteral("terminal.theme")));  // loading writes nothing
}

struct LoadCase {
  const char* name;
  QVariant theme;
  QVariant fontSize;
  QVariant mouse;
  MacTerminalTheme wantTheme;
  double wantSize;
  bool wantMouse;
};

TEST(TerminalSettings, StoredValuesLoadAsTheyAreOrFallBack) {
  terminalTestApp();
  const LoadCase cases[] = {
      {"all stored", QStringLiteral("solarizedDark"), 20.0, false, MacTerminalTheme::solarizedDark, 20, false},
      {"unknown theme, zero size", QStringLiteral("sepia"), 0.0, true, MacTerminalTheme::dark, 13, true},
      {"negative size", QStringLiteral("light"), -4.0, QVariant(), MacTerminalTheme::light, 13, true},
      {"size above the cap is kept", QStringLiteral("highContrast"), 50.0, QVariant(), MacTerminalTheme::highContrast,
       50, true},
      {"a text is no Boolean", QStringLiteral("normal"), 12.5, QStringLiteral("false"), MacTerminalTheme::normal, 12.5,
       true},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFiles files;
    auto defaults = files.open();
    defaults->set(QStringLiteral("terminal.theme"), c.theme);
    defaults->set(QStringLiteral("terminal.fontSize"), c.fontSize);
    if (c.mouse.isValid()) defaults->set(QStringLiteral("terminal.mouseReporting"), c.mouse);
    TerminalSettings s(defaults);
    EXPECT_EQ(s.theme(), c.wantTheme);
    EXPECT_EQ(s.fontSize(), c.wantSize);
    EXPECT_EQ(s.mouseReporting(), c.wantMouse);
    // The unknown text stays stored until the theme is changed.
    EXPECT_EQ(defaults->string(QStringLiteral("terminal.theme")), c.theme.toString());
  }
}

TEST(TerminalSettings, FontSizeIsKeptWithinEightToThirtySix) {
  terminalTestApp();
  SettingsFiles files;
  auto defaults = files.open();
  TerminalSettings s(defaults);
  const std::pair<double, double> cases[] = {{7, 8}, {8, 8}, {36.5, 36}, {12.5, 12.5}, {36, 36}, {-3, 8}};
  int revision = 0;
  for (auto [in, want] : cases) {
    s.setFontSize(in);
    EXPECT_EQ(s.fontSize(), want) << in;
    EXPECT_EQ(defaults->object(QStringLiteral("terminal.fontSize")).toDouble(), want) << in;
    EXPECT_EQ(s.revision(), ++revision) << "one revision per write";
  }
  // The font-size buttons at the limits.
  s.setFontSize(8);
  s.setFontSize(s.fontSize() - 1);
  EXPECT_EQ(s.fontSize(), 8);
  s.setFontSize(36);
  s.setFontSize(s.fontSize() + 1);
  EXPECT_EQ(s.fontSize(), 36);
}

TEST(TerminalSettings, EveryWriteIsStoredAndSurvivesARestart) {
  terminalTestApp();
  SettingsFiles files;
  {
    TerminalSettings s(files.open());
    int changes = 0;
    QObject::connect(&s, &TerminalSettings::changed, [&] { ++changes; });
    s.setTheme(MacTerminalTheme::light);
    s.setFontName(QStringLiteral("Menlo-Regular"));
    s.setMouseReporting(false);
    s.setOptionAsMeta(false);
    EXPECT_EQ(s.revision(), 4);
    s.setAutoReconnect(true);
    EXPECT_EQ(s.revision(), 4) << "automatic reconnect does not change how a view looks";
    s.setTheme(MacTerminalTheme::light);
    EXPECT_EQ(s.revision(), 5) << "an equal value is a write too";
    EXPECT_EQ(changes, 6);
  }
  TerminalSettings again(files.open());
  EXPECT_EQ(again.theme(), MacTerminalTheme::light);
  EXPECT_EQ(again.fontName(), QStringLiteral("Menlo-Regular"));
  EXPECT_FALSE(again.mouseReporting());
  EXPECT_FALSE(again.optionAsMeta());
  EXPECT_TRUE(again.autoReconnect());
  EXPECT_EQ(again.revision(), 0);
}

TEST(TerminalSettings, ThemesInMenuOrderWithTheirColours) {
  struct Row {
    MacTerminalTheme theme;
    const char* raw;
    QColor fg, bg, cursor;
  };
  const Row rows[] = {
      {MacTerminalTheme::normal, "normal", QColor(51, 255, 102), QColor(46, 46, 46), QColor(51, 255, 102)},
      {MacTerminalTheme::dark, "dark", QColor(235, 235, 235), QColor(0, 0, 0), QColor(51, 255, 102)},
      {MacTerminalTheme::solarizedDark, "solarizedDark", QColor(131, 148, 150), QColor(0, 43, 54),
       QColor(147, 161, 161)},
      {MacTerminalTheme::light, "light", QColor(30, 30, 30), QColor(255, 255, 255), QColor(30, 30, 30)},
      {MacTerminalTheme::highContrast, "highContrast", QColor(255, 255, 255), QColor(0, 0, 0), QColor(255, 214, 10)},
  };
  ASSERT_EQ(terminal_theme::allCases().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(terminal_theme::allCases()[i], r.theme);
    EXPECT_EQ(terminal_theme::rawValue(r.theme), QString::fromLatin1(r.raw));
    EXPECT_EQ(terminal_theme::fromRawValue(QString::fromLatin1(r.raw)), r.theme);
    EXPECT_EQ(terminal_theme::foreground(r.theme).rgb(), r.fg.rgb());
    EXPECT_EQ(terminal_theme::background(r.theme).rgb(), r.bg.rgb());
    EXPECT_EQ(terminal_theme::cursor(r.theme).rgb(), r.cursor.rgb());
    EXPECT_EQ(terminal_theme::foreground(r.theme).alpha(), 255);
  }
  EXPECT_FALSE(terminal_theme::fromRawValue(QStringLiteral("Dark")));
}

TEST(TerminalSettings, FontChoicesAndUnknownFontsFallBackToTheFixedFont) {
  terminalTestApp();
  // The fonts of a common desktop (what an image tool brings along): fontconfig's
  // "monospace" then names a family Qt does not draw at a fixed pitch.
  for (const char* family : {"Noto Sans Mono", "Noto Mono", "Droid Sans Fallback", "DejaVu Sans Mono"})
    ASSERT_TRUE(QFontDatabase::families().contains(QString::fromUtf8(family)))
        << family << " is not installed (scripts/install-deps installs it)";

  const auto& choices = TerminalSettings::fontChoices();
  ASSERT_GE(choices.size(), 2u);
  EXPECT_TRUE(choices[0].name.isEmpty());
  EXPECT_EQ(choices[0].label, QStringLiteral("系统等宽"));
  QStringList offered;
  for (size_t i = 1; i < choices.size(); ++i) {
    SCOPED_TRACE(choices[i].name.toStdString());
    EXPECT_EQ(choices[i].label, choices[i].name);
    EXPECT_TRUE(QFontInfo(QFont(choices[i].name)).fixedPitch()) << "only fixed-pitch families are offered";
    offered << choices[i].name;
  }
  EXPECT_TRUE(offered.contains(QStringLiteral("DejaVu Sans Mono"))) << offered.join(", ").toStdString();
  EXPECT_FALSE(offered.contains(QStringLiteral("Droid Sans Fallback")));

  SettingsFiles files;
  TerminalSettings s(files.open());
  // The default is an installed fixed-pitch family, in points.
  s.setFontSize(20);
  const QFont standard = s.font();
  EXPECT_TRUE(QFontInfo(standard).fixedPitch()) << QFontInfo(standard).family().toStdString();
  EXPECT_EQ(QFontInfo(standard).family(), TerminalSettings::defaultFontFamily());
  EXPECT_EQ(standard.pointSizeF(), 20);
  EXPECT_EQ(standard.pixelSize(), -1) << "the size is in points";
  // A name no installed family has, and a name saved by the original platform, give the
  // default; the picker shows the default chosen.
  for (const char* name : {"No Such Font Anywhere", "Menlo-Regular"}) {
    s.setFontName(QString::fromUtf8(name));
    EXPECT_EQ(s.effectiveFontName(), QString()) << name;
    EXPECT_EQ(QFontInfo(s.font()).family(), QFontInfo(standard).family()) << name;
    EXPECT_TRUE(QFontInfo(s.font()).fixedPitch()) << name;
  }
  // A chosen family reaches the view.
  s.setFontName(QStringLiteral("Noto Mono"));
  TerminalView view(QRect(0, 0, 400, 300));
  s.apply(view);
  EXPECT_EQ(QFontInfo(view.options().font).family(), QStringLiteral("Noto Mono"));
  s.setFontName(QStringLiteral("DejaVu Sans Mono"));
  s.apply(view);
  EXPECT_EQ(s.effectiveFontName(), QStringLiteral("DejaVu Sans Mono"));
  EXPECT_EQ(QFontInfo(view.options().font).family(), QStringLiteral("DejaVu Sans Mono"));
  EXPECT_EQ(view.options().font.pointSizeF(), 20);
}

TEST(TerminalSettings, ApplySetsColoursFontMouseAndMeta) {
  terminalTestApp();
  SettingsFiles files;
  TerminalSettings s(files.open());
  s.setTheme(MacTerminalTheme::solarizedDark);
  s.setMouseReporting(false);
  s.setOptionAsMeta(false);
  s.setFontSize(17);
  TerminalView view(QRect(0, 0, 400, 300));
  s.apply(view);
  EXPECT_EQ(view.options().foreground.rgb(), QColor(131, 148, 150).rgb());
  EXPECT_EQ(view.options().background.rgb(), QColor(0, 43, 54).rgb());
  EXPECT_EQ(view.options().caret.rgb(), QColor(147, 161, 161).rgb());
  EXPECT_EQ(view.options().font.pointSizeF(), 17);
  EXPECT_FALSE(view.options().mouseReporting);
  EXPECT_FALSE(view.options().optionAsMeta);
  // The painted background follows.
  view.show();
  const QImage image = view.grab().toImage();
  EXPECT_EQ(image.pixelColor(view.gridRect().center()).rgb(), QColor(0, 43, 54).rgb());
}

}  // namespace
