#pragma once
// Glass backgrounds: the card (regular material, hairline stroke inside its edge, soft
// shadow below) and the pill (ultra-thin material in a capsule, stroke, no shadow), and
// the window backdrop they sit on (a soft gradient of the window colour).
//
// A card's content sits `padding` inside its edge; its shadow is drawn outside the card
// by a companion widget under it, so the card itself keeps the size its layout gives.
#include <QPointer>
#include <QWidget>

class GlassShadow;

class GlassCard : public QWidget {
  Q_OBJECT
 public:
  // Wraps `content` (may be null: add to layout() yourself).
  explicit GlassCard(QWidget* content = nullptr, qreal cornerRadius = 14, int padding = 16, QWidget* parent = nullptr);
  ~GlassCard() override;

  qreal cornerRadius() const { return radius_; }
  int padding() const { return padding_; }
  // The card's content, or null.
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent*) override;

 private:
  void attachShadow();
  void placeShadow();

  QWidget* content_;
  qreal radius_;
  int padding_;
  QPointer<GlassShadow> shadow_;  // a child of the card's parent
};

class GlassPill : public QWidget {
  Q_OBJECT
 public:
  explicit GlassPill(QWidget* content = nullptr, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The background of every window: the palette's window colour as a soft vertical
// gradient.
class GlassBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit GlassBackdrop(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// `content` on a card of that corner radius and padding.
GlassCard* glassCard(QWidget* content, qreal cornerRadius, int padding);
// `content` on a pill.
GlassPill* glassPill(QWidget* content);
