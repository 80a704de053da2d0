#include "TerminalSettings.hpp"

#include <QFontDatabase>
#include <QVariant>

#include <cmath>

#include "platform/settings/UserDefaults.hpp"
#include "terminal/TerminalView.hpp"
#include "ui/Localization.hpp"

namespace {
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

const std::vector<MacTerminalTheme>& allCases() {
  static const std::vector<MacTerminalTheme> cases{MacTerminalTheme::normal, MacTerminalTheme::dark,
                                                   MacTerminalTheme::solarizedDark, MacTerminalTheme::light,
                                                   MacTerminalTheme::highContrast};
  return cases;
}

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

std::optional<MacTerminalTheme> fromRawValue(const QString& raw) {
  for (MacTerminalTheme t : allCases()) {
    if (rawValue(t) == raw) return t;
  }
  return std::nullopt;
}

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

const std::vector<TerminalSettings::FontChoice>& TerminalSettings::fontChoices() {
  static const std::vector<FontChoice> choices{
      {QString(), L("系统等宽")},
      {QStringLiteral("Menlo-Regular"), QStringLiteral("Menlo")},
      {QStringLiteral("SFMono-Regular"), QStringLiteral("SF Mono")},
      {QStringLiteral("Monaco"), QStringLiteral("Monaco")},
      {QStringLiteral("CourierNewPSMT"), QStringLiteral("Courier New")},
      {QStringLiteral("AndaleMono"), QStringLiteral("Andale Mono")},
      {QStringLiteral("PTMono-Regular"), QStringLiteral("PT Mono")},
  };
  return choices;
}

TerminalSettings::TerminalSettings(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(defaults ? std::move(defaults) : UserDefaults::standard()) {
  if (auto raw = defaults_->string(kThemeKey)) theme_ = terminal_theme::fromRawValue(*raw).value_or(MacTerminalTheme::dark);
  // A stored size is used as it is (clamped only when it is next changed); none, zero,
  // a negative or a value that is no number gives the default.
  const QVariant size = defaults_->object(kFontSizeKey);
  bool numeric = false;
  const double stored = size.typeId() == QMetaType::QString ? 0 : size.toDouble(&numeric);
  fontSize_ = numeric && std::isfinite(stored) && stored > 0 ? stored : kDefaultFontSize;
  fontName_ = defaults_->string(kFontNameKey).value_or(QString());
  mouseReporting_ = defaults_->boolObject(kMouseReportingKey).value_or(true);
  optionAsMeta_ = defaults_->boolObject(kOptionAsMetaKey).value_or(true);
  autoReconnect_ = defaults_->boolObject(kAutoReconnectKey).value_or(false);
}

TerminalSettings::~TerminalSettings() = default;

void TerminalSettings::written() {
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

QFont TerminalSettings::font() const {
  QFont f;
  if (!fontName_.isEmpty() && QFontDatabase::families().contains(fontName_, Qt::CaseInsensitive)) {
    f = QFont(fontName_);
  } else {
    f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setWeight(QFont::Normal);
  }
  f.setStyleHint(QFont::TypeWriter);
  f.setPixelSize(std::max(1, int(std::lround(fontSize_))));
  return f;
}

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
