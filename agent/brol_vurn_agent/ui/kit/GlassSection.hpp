#pragma once
// A titled card: a header (the accent-coloured symbol when given, the title in the
// headline style, a flexible gap, the trailing accessory when given) over the content,
// 14 apart, on a card of radius 14 and padding 16 that takes the full width.
#include <optional>

#include "ui/kit/GlassCard.hpp"

class QLabel;

class GlassSection : public GlassCard {
  Q_OBJECT
 public:
  GlassSection(const QString& title, const std::optional<QString>& systemImage, QWidget* content,
               QWidget* trailing = nullptr, QWidget* parent = nullptr);

  QLabel* titleLabel() const { return title_; }
  QWidget* header() const { return header_; }

 private:
  QWidget* header_;
  QLabel* title_;
};
