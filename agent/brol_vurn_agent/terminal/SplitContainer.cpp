#include "SplitContainer.hpp"

#include <QSplitter>
#include <QVBoxLayout>

SplitContainer::SplitContainer(bool vertical, const Builder& first, const Builder& second, QWidget* parent)
    : QWidget(parent), vertical_(vertical), splitter_(new QSplitter(vertical ? Qt::Vertical : Qt::Horizontal, this)) {
  splitter_->setObjectName(QStringLiteral("splitter"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(splitter_);
  if (QWidget* w = first ? first() : nullptr) splitter_->addWidget(w);
  if (QWidget* w = second ? second() : nullptr) splitter_->addWidget(w);
}

void SplitContainer::setVertical(bool vertical) {
  if (vertical_ == vertical) return;
  vertical_ = vertical;
  splitter_->setOrientation(vertical ? Qt::Vertical : Qt::Horizontal);
}

QWidget* SplitContainer::first() const { return splitter_->count() > 0 ? splitter_->widget(0) : nullptr; }
QWidget* SplitContainer::second() const { return splitter_->count() > 1 ? splitter_->widget(1) : nullptr; }
