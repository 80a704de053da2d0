/*
 * Stacks a header row over the content in one body widget and hands that body to the card base,
 * which is given the section's radius and padding. The body is built in the base initializer, so
 * the header and the title label come back through out pointers into the section's own members.
 */
#include "ui/kit/GlassSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// The symbol in the default size next to a headline.
constexpr int kHeaderSymbolSide = 16;

QWidget* sectionBody(const QString& title, const std::optional<QString>& systemImage, QWidget* content, QWidget* trailing,
                     QWidget** header, QLabel** titleLabel) {
  auto* body = new QWidget;
  auto* stack = new QVBoxLayout(body);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(Glass::kSectionSpacing);

  *header = new QWidget;
  auto* row = new QHBoxLayout(*header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(Glass::kSectionHeaderSpacing);
  if (systemImage) row->addWidget(new SymbolView(*systemImage, kHeaderSymbolSide, Glass::accent()), 0, Qt::AlignVCenter);
  *titleLabel = kitLabel(title, TextStyle::headline);
  row->addWidget(*titleLabel, 0, Qt::AlignVCenter);
  // The stretch takes the spare width, so a trailing accessory ends up at the right edge.
  row->addStretch(1);
  if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
  stack->addWidget(*header);
  if (content) stack->addWidget(content);
  return body;
}

}  // namespace

// sectionBody stores header_ and title_ before the base is constructed. Neither member may get an
// initializer: it would run after the base and overwrite the stored pointer.
GlassSection::GlassSection(const QString& title, const std::optional<QString>& systemImage, QWidget* content,
                           QWidget* trailing, QWidget* parent)
    : GlassCard(sectionBody(title, systemImage, content, trailing, &header_, &title_), Glass::kSectionRadius,
                Glass::kSectionPadding, parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setAccessibleName(title);
}
