#pragma once
// A symbol as a widget: a square of `side` pixels, in a colour or a text tone.
#include <QColor>
#include <QWidget>
#include <optional>

#include "ui/kit/Glass.hpp"

class SymbolView : public QWidget {
  Q_OBJECT
 public:
  // Drawn in the tone's text colour.
  SymbolView(const QString& name, int side, TextTone tone = TextTone::primary, QWidget* parent = nullptr);
  // Drawn in a fixed colour.
  SymbolView(const QString& name, int side, const QColor& color, QWidget* parent = nullptr);

  void setName(const QString& name);
  const QString& name() const { return name_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  TextTone tone_ = TextTone::primary;
  std::optional<QColor> color_;
};
