#pragma once
// The service's status as the host control panel shows it: colour and text of the
// status, the hero card of the window layout with its viewer rows and live durations,
// the switch row and viewer summary of the compact layout.
#include <QColor>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "host/AgentState.hpp"
#include "host/Clock.hpp"

class GlassIconBadge;
class QLabel;
class QTimer;
class QVBoxLayout;
class Spinner;
class SwitchToggle;

namespace PanelStatus {
QColor statusColor(const AgentState::Status& status);
QString statusText(const AgentState::Status& status);
// The service is switched off, and not because serving ended on its own.
bool off(const AgentState& state);
// What every view shows of the service (pill, dots, tray icon, hero card), from one
// source, the status of the host that serves (AgentState::activeStatus()): off while
// the service is switched off (why serving ended, when it ended on its own), starting
// while it is on and that host is not up yet.
QColor shownColor(const AgentState& state);
QString shownText(const AgentState& state);
// Why the service does not serve: the message of a failed start, the missing
// permission, or why serving ended on its own; none otherwise.
std::optional<QString> failure(const AgentState& state);
// The host that serves is up: listening, or with viewers.
bool listening(const AgentState::Status& status);
// "host:port" while listening (none when the host or port is not known).
std::optional<QString> listeningHostPort(const AgentState::Status& status);
// What a viewer shows while its approval question waits for the owner's answer.
QString asksToConnectText();
// The hero card's second line.
QString heroSubtitle(const AgentState& state);
// "m:ss" up to 3599 s, "h:mm:ss" above (negative counts as 0).
QString formatDuration(int64_t seconds);
// "已连接 4:07" for the viewer's live record of the log, the text of a viewer that asks
// to connect while its approval question waits; none without either.
std::optional<QString> liveDuration(AgentState& state, uint64_t key, Clock::TimePoint now);
}  // namespace PanelStatus

// A filled circle.
class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(int side, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// A dot in the status colour and the status text on a glass pill.
class StatusPill : public QWidget {
  Q_OBJECT
 public:
  explicit StatusPill(AgentState& state, QWidget* parent = nullptr);
  void refresh();
  QLabel* textLabel() const { return text_; }

 private:
  AgentState& state_;
  StatusDot* dot_;
  QLabel* text_;
};

// The service switch: shows serviceEnabled, a flip calls setServiceEnabled; disabled with
// a spinner before it while lock-screen mode is being switched.
class ServiceSwitch : public QWidget {
  Q_OBJECT
 public:
  ServiceSwitch(AgentState& state, bool large, QWidget* parent = nullptr);
  void refresh();
  SwitchToggle* toggle() const { return toggle_; }
  Spinner* spinner() const { return spinner_; }

 private:
  AgentState& state_;
  Spinner* spinner_;
  SwitchToggle* toggle_;
};

// The window layout's service card: badge, title, subtitle, switch; while the service
// is on the listening address or the viewers with their durations and "断开" buttons,
// and while the host serves what it serves the desktop through.
// It redraws every second while a viewer is connected, so the durations tick.
class ServiceHeroCard : public QWidget {
  Q_OBJECT
 public:
  ServiceHeroCard(AgentState& state, std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
  void refresh();
  QLabel* subtitleLabel() const { return subtitle_; }
  GlassIconBadge* badge() const { return badge_; }
  ServiceSwitch* serviceSwitch() const { return switch_; }
  QWidget* detail() const { return detail_; }
  QLabel* backendLabel() const { return backend_; }
  QTimer* tickTimer() const { return tick_; }

 private:
  void rebuildDetail();
  void refreshDurations();

  AgentState& state_;
  std::shared_ptr<const Clock> clock_;
  GlassIconBadge* badge_;
  QLabel* subtitle_;
  ServiceSwitch* switch_;
  QWidget* detail_;
  QVBoxLayout* detailLayout_;
  QLabel* backend_;  // what the desktop is served through
  QTimer* tick_;
  std::vector<AgentState::Viewer> shownViewers_;
  std::optional<bool> shownListening_;
  QString shownAddress_;
  std::optional<QString> shownFailure_;
  std::vector<std::pair<uint64_t, QLabel*>> durations_;
};

// The compact layout's switch row.
class ServiceSwitchRow : public QWidget {
  Q_OBJECT
 public:
  explicit ServiceSwitchRow(AgentState& state, QWidget* parent = nullptr);
  void refresh();
  ServiceSwitch* serviceSwitch() const { return switch_; }

 private:
  ServiceSwitch* switch_;
};

// The compact layout's viewer summary: waiting, starting, one viewer, or a collapsed
// group of several.
class ConnectionStatusRow : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionStatusRow(AgentState& state, QWidget* parent = nullptr);
  void refresh();
  bool expanded() const { return expanded_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild();

  AgentState& state_;
  QVBoxLayout* layout_;
  std::vector<AgentState::Viewer> shownViewers_;
  std::optional<bool> shownListening_;
  std::optional<QString> shownFailure_;
  bool expanded_ = false;
  bool green_ = false;
};
