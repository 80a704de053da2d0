#pragma once
// A switch row: badge (30), title (callout) over an optional subtitle (caption-2,
// secondary, wrapping), a gap of at least 8, and a small switch bound to the caller's
// value. A disabled row is drawn at 55 % and its switch writes nothing.
#include <QWidget>
#include <optional>

#include "ui/kit/Glass.hpp"

class GlassIconBadge;
class QGraphicsOpacityEffect;
class QLabel;
class SwitchToggle;
class WrappingLabel;

class GlassToggleRow : public QWidget {
  Q_OBJECT
 public:
  GlassToggleRow(const QString& systemImage, const QColor& tint, const QString& title,
                 const std::optional<QString>& subtitle, Binding<bool> isOn, bool disabled, QWidget* parent = nullptr);

  // Shows the bound value again (call when the owner's value changed).
  void refresh();
  void setRowDisabled(bool disabled);
  bool rowDisabled() const { return disabled_; }

  SwitchToggle* toggle() const { return toggle_; }
  GlassIconBadge* badge() const { return badge_; }
  QLabel* titleLabel() const { return title_; }
  WrappingLabel* subtitleLabel() const { return subtitle_; }  // null without subtitle

 private:
  Binding<bool> isOn_;
  bool disabled_ = false;
  GlassIconBadge* badge_;
  QLabel* title_;
  WrappingLabel* subtitle_ = nullptr;
  SwitchToggle* toggle_;
  QGraphicsOpacityEffect* dim_;
};
