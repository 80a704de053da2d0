/*
 * Lays out badge, texts and switch, and treats the caller's binding as the source of the switch's
 * state. A click writes through the binding's setter, then refresh reads the getter back. The
 * disabled state lives in three places, the flag, the switch and the opacity effect, which
 * setRowDisabled changes together.
 */
#include "ui/kit/GlassToggleRow.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SwitchToggle.hpp"

GlassToggleRow::GlassToggleRow(const QString& systemImage, const QColor& tint, const QString& title,
                               const std::optional<QString>& subtitle, Binding<bool> isOn, bool disabled, QWidget* parent)
    : QWidget(parent), isOn_(std::move(isOn)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(Glass::kRowSpacing);

  badge_ = new GlassIconBadge(systemImage, tint, Glass::kRowBadgeSize);
  row->addWidget(badge_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(Glass::kRowTextSpacing);
  texts->setContentsMargins(0, 0, 0, 0);
  // Centred by stretches rather than by alignment, so the wrapped subtitle's height
  // reaches the row.
  texts->addStretch(1);
  // A title too long for a narrow row wraps rather than push the switch away.
  title_ = new WrappingLabel(title, TextStyle::callout);
  texts->addWidget(title_);
  if (subtitle) {
    subtitle_ = new WrappingLabel(*subtitle, TextStyle::caption2, TextTone::secondary);
    texts->addWidget(subtitle_);
  }
  texts->addStretch(1);
  row->addLayout(texts, 0);
  row->addSpacerItem(new QSpacerItem(Glass::kToggleRowMinGap, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));

  toggle_ = new SwitchToggle;
  toggle_->setAccessibleName(title);
  row->addWidget(toggle_, 0, Qt::AlignVCenter);
  // The switch has already flipped when clicked arrives. If the setter turns the new value down,
  // refresh moves the switch back to what the getter reports.
  connect(toggle_, &SwitchToggle::clicked, this, [this](bool checked) {
    if (!disabled_ && isOn_.set) isOn_.set(checked);
    refresh();
  });

  dim_ = new QGraphicsOpacityEffect(this);
  dim_->setOpacity(Glass::kDisabledOpacity);
  setGraphicsEffect(dim_);
  setAccessibleName(title);
  // Needs toggle_ and dim_ to exist, since it dereferences both.
  setRowDisabled(disabled);
  refresh();
}

// Without a getter the switch shows off. setChecked does not emit clicked, so showing a value
// never writes it back.
void GlassToggleRow::refresh() { toggle_->setChecked(isOn_.get ? isOn_.get() : false); }

void GlassToggleRow::setRowDisabled(bool disabled) {
  disabled_ = disabled;
  toggle_->setEnabled(!disabled);
  dim_->setEnabled(disabled);
}
