#pragma once
// The user's terminal preferences (colour theme, font, mouse reporting, Alt as Meta,
// automatic reconnect), kept in the user defaults under keys beginning "terminal." and
// applied to terminal views. One instance serves the whole application.
//
// Main thread only.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class TerminalView;
class UserDefaults;

// The closed set of colour themes, in menu order.
enum class MacTerminalTheme { normal, dark, solarizedDark, light, highContrast };

namespace terminal_theme {
const std::vector<MacTerminalTheme>& allCases();
QString rawValue(MacTerminalTheme theme);
std::optional<MacTerminalTheme> fromRawValue(const QString& raw);
QColor foreground(MacTerminalTheme theme);
QColor background(MacTerminalTheme theme);
QColor cursor(MacTerminalTheme theme);
}  // namespace terminal_theme

class TerminalSettings : public QObject {
  Q_OBJECT

 public:
  struct FontChoice {
    QString name;   // a font family; empty: the default fixed-pitch font
    QString label;  // as shown in the font picker
  };
  // The fonts the font picker offers, in order: the default, then every installed
  // fixed-pitch family by name. Read from the font database once.
  static const std::vector<FontChoice>& fontChoices();
  // The default terminal font's family: what fontconfig gives for "monospace" when Qt
  // resolves it to a fixed-pitch font, else the first fixed-pitch family in fontconfig's
  // order for "monospace", else any installed fixed-pitch family. Resolved once.
  static QString defaultFontFamily();

  static constexpr double kDefaultFontSize = 13;
  static constexpr double kMinFontSize = 8;
  static constexpr double kMaxFontSize = 36;

  // Loads every setting from `defaults` (none: the standard user defaults); writes
  // nothing.
  explicit TerminalSettings(std::shared_ptr<UserDefaults> defaults = {}, QObject* parent = nullptr);
  ~TerminalSettings() override;

  MacTerminalTheme theme() const { return theme_; }
  double fontSize() const { return fontSize_; }
  const QString& fontName() const { return fontName_; }
  bool mouseReporting() const { return mouseReporting_; }
  bool optionAsMeta() const { return optionAsMeta_; }
  bool autoReconnect() const { return autoReconnect_; }
  // Counts the changes that affect how a view looks or behaves (0 at every start).
  int revision() const { return revision_; }

  // Each write stores the value, writes it through and (except autoReconnect) counts a
  // revision, also when the value is unchanged. The font size is kept within 8…36.
  void setTheme(MacTerminalTheme theme);
  void setFontSize(double size);
  void setFontName(const QString& name);
  void setMouseReporting(bool on);
  void setOptionAsMeta(bool on);
  void setAutoReconnect(bool on);

  // The family font() uses: fontName() when a family of that name is installed (a name
  // saved elsewhere, such as "Menlo-Regular", is not), else empty for the default.
  QString effectiveFontName() const;
  // The chosen font when a family of that name is installed, else the default fixed-pitch
  // font; at fontSize() points.
  QFont font() const;
  // Colours, font, mouse reporting and Alt as Meta onto `view`.
  void apply(TerminalView& view) const;

 signals:
  void changed();

 private:
  void written();

  std::shared_ptr<UserDefaults> defaults_;
  MacTerminalTheme theme_ = MacTerminalTheme::dark;
  double fontSize_ = kDefaultFontSize;
  QString fontName_;
  bool mouseReporting_ = true;
  bool optionAsMeta_ = true;
  bool autoReconnect_ = false;
  int revision_ = 0;
};
