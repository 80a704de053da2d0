#pragma once
// A navigation row: badge (30), title (callout) over an optional subtitle (caption-2,
// secondary, one line), a flexible gap and a tertiary chevron. The whole row is one
// plain button: a click anywhere on it, the blank middle included, runs the action.
#include <QAbstractButton>
#include <functional>
#include <optional>

class GlassIconBadge;
class ElidedLabel;
class QLabel;

class GlassNavRow : public QAbstractButton {
  Q_OBJECT
 public:
  GlassNavRow(const QString& systemImage, const QColor& tint, const QString& title, const std::optional<QString>& subtitle,
              std::function<void()> action, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  std::function<void()> action_;
};
