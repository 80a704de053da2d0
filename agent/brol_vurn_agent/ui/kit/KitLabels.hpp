#pragma once
// Labels of the kit. Both show plain text only (texts from users or the network are
// never read as markup) and carry their full text as accessible name.
//
//   ElidedLabel    one line; what does not fit is cut with "…" (at the end, the start or
//                  the middle).
//   WrappingLabel  as many lines as the width needs; its height follows its width.
#include <QLabel>

#include "ui/kit/Glass.hpp"

class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, TextStyle style = TextStyle::body, TextTone tone = TextTone::primary,
                       Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // The text as drawn at the current width.
  QString shownText() const;
  Qt::TextElideMode elideMode() const { return mode_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  Qt::TextElideMode mode_;
};

class WrappingLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrappingLabel(const QString& text = {}, TextStyle style = TextStyle::body, TextTone tone = TextTone::primary,
                         QWidget* parent = nullptr);
  void setText(const QString& text);
  // One line when there is room for it, else as narrow as minimumSizeHint allows.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// A one-line label of a text style and tone (plain text, accessible name = its text).
QLabel* kitLabel(const QString& text, TextStyle style, TextTone tone = TextTone::primary);
