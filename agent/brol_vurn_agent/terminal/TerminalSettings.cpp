/*
 * Keeps the terminal preferences in memory, writes each change through to the user defaults and
 * turns them into the colours and font of a view. The constructor reads the stored values once;
 * afterwards the getters answer from the members. Each setter updates the member, then the store,
 * then signals, so a listener that reads back or calls apply() gets the new value. The font lists
 * are worked out at first use and kept, so a font installed later is not offered until the next
 * start.
 */
#include "TerminalSettings.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QVariant>

#include <cmath>

#include <fontconfig/fontconfig.h>

#include "platform/settings/UserDefaults.hpp"
#include "terminal/TerminalView.hpp"
#include "ui/Localization.hpp"

namespace {
// These names are the storage format: under a changed name the saved value is no longer found and
// the setting falls back to its default.
const QString kThemeKey = QStringLiteral("terminal.theme");
const QString kFontSizeKey = QStringLiteral("terminal.fontSize");
const QString kFontNameKey = QStringLiteral("terminal.fontName");
const QString kMouseReportingKey = QStringLiteral("terminal.mouseReporting");
const QString kOptionAsMetaKey = QStringLiteral("terminal.optionAsMeta");
const QString kAutoReconnectKey = QStringLiteral("terminal.autoReconnect");

QColor srgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }
QColor grey(double level) { return srgb(level, level, level); }
}  // namespace

namespace terminal_theme {

// fromRawValue() searches this list, so a theme left out of it could be saved but not loaded
// again.
const std::vector<MacTerminalTheme>& allCases() {
  static const std::vector<MacTerminalTheme> cases{MacTerminalTheme::normal, MacTerminalTheme::dark,
                                                   MacTerminalTheme::solarizedDark, MacTerminalTheme::light,
                                                   MacTerminalTheme::highContrast};
  return cases;
}

// These strings are what the user defaults hold, so they must stay stable and distinct. The return
// after the switch serves only a value outside the enum.
QString rawValue(MacTerminalTheme theme) {
  switch (theme) {
    case MacTerminalTheme::normal: return QStringLiteral("normal");
    case MacTerminalTheme::dark: return QStringLiteral("dark");
    case MacTerminalTheme::solarizedDark: return QStringLiteral("solarizedDark");
    case MacTerminalTheme::light: return QStringLiteral("light");
    case MacTerminalTheme::highContrast: return QStringLiteral("highContrast");
  }
  return QStringLiteral("dark");
}

// The comparison is exact, so "Dark" gives nothing while "dark" gives the theme.
std::optional<MacTerminalTheme> fromRawValue(const QString& raw) {
  for (MacTerminalTheme t : allCases()) {
    if (rawValue(t) == raw) return t;
  }
  return std::nullopt;
}

// Components run from 0 to 1, so 8-bit values are divided by 255: 30 becomes about 0.118. The
// fallback after the switch repeats the dark theme's colour, here and in the two functions below.
QColor foreground(MacTerminalTheme theme) {
  switch (theme) {
    case MacTerminalTheme::normal: return srgb(0.2, 1.0, 0.4);
    case MacTerminalTheme::dark: return grey(0.92);
    case MacTerminalTheme::solarizedDark: return srgb(131 / 255.0, 148 / 255.0, 150 / 255.0);
    case MacTerminalTheme::light: return grey(30 / 255.0);
    case MacTerminalTheme::highContrast: return grey(1.0);
  }
  return grey(0.92);
}

QColor background(MacTerminalTheme theme) {
  switch (theme) {
    case MacTerminalTheme::normal: return grey(46 / 255.0);
    case MacTerminalTheme::dark: return grey(0.0);
    case MacTerminalTheme::solarizedDark: return srgb(0, 43 / 255.0, 54 / 255.0);
    case MacTerminalTheme::light: return grey(1.0);
    case MacTerminalTheme::highContrast: return grey(0.0);
  }
  return grey(0.0);
}

QColor cursor(MacTerminalTheme theme) {
  switch (theme) {
    case MacTerminalTheme::normal:
    case MacTerminalTheme::dark: return srgb(0.2, 1.0, 0.4);
    case MacTerminalTheme::solarizedDark: return srgb(147 / 255.0, 161 / 255.0, 161 / 255.0);
    case MacTerminalTheme::light: return grey(30 / 255.0);
    case MacTerminalTheme::highContrast: return srgb(1.0, 214 / 255.0, 10 / 255.0);
  }
  return srgb(0.2, 1.0, 0.4);
}

}  // namespace terminal_theme

namespace {

// Whether Qt resolves `family` to a fixed-pitch font of that family.
bool resolvesFixed(const QString& family) {
  // QFont accepts any name, and QFontInfo tells which font was really matched. Testing the pitch
  // alone would let a missing family pass when its substitute happens to be fixed-pitch.
  QFont f(family);
  f.setStyleHint(QFont::TypeWriter);
  const QFontInfo info(f);
  return info.fixedPitch() && info.family().compare(family, Qt::CaseInsensitive) == 0;
}

// The families fontconfig offers for "monospace", best first.
QStringList fontconfigMonospaceOrder() {
  QStringList out;
  if (!FcInit()) return out;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
  if (!pattern) return out;
  // Both substitutions must come before the sort: the first applies the configured rules for the
  // alias, the second fills in what the pattern leaves unset.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // FcFalse keeps fonts that add no new characters; trimming could drop a usable family from the
  // candidates.
  if (FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      // The string belongs to the font set, so it is copied into a QString before the set is
      // destroyed.
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family) {
        const QString name = QString::fromUtf8(reinterpret_cast<const char*>(family));
        // A family comes up once for each of its styles; only its first, best-ranked place is
        // kept.
        if (!out.contains(name)) out << name;
      }
    }
    FcFontSetDestroy(set);
  }
  FcPatternDestroy(pattern);
  return out;
}

// The installed families Qt draws at a fixed pitch, in the font database's order. A name
// the database lists as fixed but that resolves to another family (an alias such as
// "Monospace") is not one.
QStringList installedFixedFamilies() {
  QStringList out;
  for (const QString& family : QFontDatabase::families()) {
    // The cheap database checks run first, so only the remaining families pay for a font match.
    if (QFontDatabase::isPrivateFamily(family) || !QFontDatabase::isFixedPitch(family)) continue;
    if (QFontDatabase::writingSystems(family).contains(QFontDatabase::Symbol)) continue;
    if (resolvesFixed(family)) out << family;
  }
  return out;
}

}  // namespace

QString TerminalSettings::defaultFontFamily() {
  static const QString family = [] {
    // What the desktop calls its fixed font, when it is one.
    const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    if (system.fixedPitch()) return system.family();
    // Else the first family of fontconfig's "monospace" list that is one.
    const QStringList fixed = installedFixedFamilies();
    // The order comes from fontconfig and the approval from Qt: if the list is A, B, C and only B
    // and C are in `fixed`, B is taken.
    for (const QString& candidate : fontconfigMonospaceOrder())
      if (fixed.contains(candidate, Qt::CaseInsensitive)) return candidate;
    return fixed.isEmpty() ? system.family() : fixed.first();  // none at all: what there is
  }();
  return family;
}

const std::vector<TerminalSettings::FontChoice>& TerminalSettings::fontChoices() {
  static const std::vector<FontChoice> choices = [] {
    // The empty name stands for the default font, so this entry is there even when no fixed-pitch
    // family is installed.
    std::vector<FontChoice> list{{QString(), L("系统等宽")}};
    for (const QString& family : installedFixedFamilies()) list.push_back({family, family});
    return list;
  }();
  return choices;
}

TerminalSettings::TerminalSettings(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(defaults ? std::move(defaults) : UserDefaults::standard()) {
  // With no stored theme the member keeps its initial value; an unknown name gives the dark theme.
  if (auto raw = defaults_->string(kThemeKey)) theme_ = terminal_theme::fromRawValue(*raw).value_or(MacTerminalTheme::dark);
  // A stored size is used as it is (clamped only when it is next changed); none, zero,
  // a negative or a value that is no number gives the default.
  const QVariant size = defaults_->object(kFontSizeKey);
  bool numeric = false;
  // QVariant would turn the text "14" into 14, so strings are ruled out first: `numeric` stays
  // false and the size becomes 13.
  const double stored = size.typeId() == QMetaType::QString ? 0 : size.toDouble(&numeric);
  fontSize_ = numeric && std::isfinite(stored) && stored > 0 ? stored : kDefaultFontSize;
  fontName_ = defaults_->string(kFontNameKey).value_or(QString());
  // boolObject() tells a missing value from a stored false, so a setting that is on by default can
  // still be saved as off.
  mouseReporting_ = defaults_->boolObject(kMouseReportingKey).value_or(true);
  optionAsMeta_ = defaults_->boolObject(kOptionAsMetaKey).value_or(true);
  autoReconnect_ = defaults_->boolObject(kAutoReconnectKey).value_or(false);
}

TerminalSettings::~TerminalSettings() = default;

void TerminalSettings::written() {
  // Counted before the signal, so a listener comparing revisions already sees the new one.
  ++revision_;
  emit changed();
}

void TerminalSettings::setTheme(MacTerminalTheme theme) {
  theme_ = theme;
  defaults_->set(kThemeKey, terminal_theme::rawValue(theme));
  written();
}

void TerminalSettings::setFontSize(double size) {
  // A size that is no number keeps the present one.
  if (std::isnan(size)) size = fontSize_;
  fontSize_ = size <= kMinFontSize ? kMinFontSize : (size > kMaxFontSize ? kMaxFontSize : size);
  defaults_->set(kFontSizeKey, fontSize_);
  written();
}

void TerminalSettings::setFontName(const QString& name) {
  // Stored without checking that the font is installed; effectiveFontName() decides that at use,
  // so a name from another system is kept.
  fontName_ = name;
  defaults_->set(kFontNameKey, name);
  written();
}

void TerminalSettings::setMouseReporting(bool on) {
  mouseReporting_ = on;
  defaults_->set(kMouseReportingKey, on);
  written();
}

void TerminalSettings::setOptionAsMeta(bool on) {
  optionAsMeta_ = on;
  defaults_->set(kOptionAsMetaKey, on);
  written();
}

void TerminalSettings::setAutoReconnect(bool on) {
  autoReconnect_ = on;
  defaults_->set(kAutoReconnectKey, on);
  emit changed();
}

// Returns the installed family's own spelling, not the saved one, so a name saved in another
// letter case still matches. An empty result sends font() to the default family.
QString TerminalSettings::effectiveFontName() const {
  if (fontName_.isEmpty()) return QString();
  for (const FontChoice& choice : fontChoices())
    if (!choice.name.isEmpty() && choice.name.compare(fontName_, Qt::CaseInsensitive) == 0) return choice.name;
  return QString();
}

QFont TerminalSettings::font() const {
  const QString chosen = effectiveFontName();
  QFont f(chosen.isEmpty() ? defaultFontFamily() : chosen);
  f.setWeight(QFont::Normal);
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  // Qt needs a size above zero here; the constructor and setFontSize() both ensure it.
  f.setPointSizeF(fontSize_);
  return f;
}

// Hands over a snapshot in one call. The view is not remembered, so a later change reaches it only
// through another apply().
void TerminalSettings::apply(TerminalView& view) const {
  TerminalViewOptions options;
  options.foreground = terminal_theme::foreground(theme_);
  options.background = terminal_theme::background(theme_);
  options.caret = terminal_theme::cursor(theme_);
  options.font = font();
  options.mouseReporting = mouseReporting_;
  options.optionAsMeta = optionAsMeta_;
  view.setOptions(options);
}
