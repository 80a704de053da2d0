/*
 * Builds a whole row as one button: a badge, a title with an optional subtitle, and a chevron at
 * the far end. The child widgets let the mouse through, so a click anywhere lands on the button,
 * which then runs the stored action. The row itself paints only a focus ring.
 */
#include "ui/kit/GlassNavRow.hpp"

#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolView.hpp"

GlassNavRow::GlassNavRow(const QString& systemImage, const QColor& tint, const QString& title,
                         const std::optional<QString>& subtitle, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  // Focus comes by the Tab key and not by a click, so clicking does not bring up the ring.
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(Glass::kRowSpacing);
  row->addWidget(new GlassIconBadge(systemImage, tint, Glass::kRowBadgeSize), 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(Glass::kRowTextSpacing);
  texts->addStretch(1);
  texts->addWidget(kitLabel(title, TextStyle::callout, TextTone::primary));
  // A missing subtitle adds no label, and the stretches above and below centre the title alone.
  if (subtitle) texts->addWidget(new ElidedLabel(*subtitle, TextStyle::caption2, TextTone::secondary));
  texts->addStretch(1);
  // The labels get the row as their parent here, which lets findChildren() below reach them;
  // children added after that loop would catch clicks themselves.
  row->addLayout(texts, 0);
  row->addStretch(1);
  row->addWidget(new SymbolView(QStringLiteral("chevron.right"), kitFont(TextStyle::caption).pixelSize(), TextTone::tertiary), 0,
                 Qt::AlignVCenter);

  // Clicks on the labels and the badge belong to the row.
  for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Calling an empty std::function would throw, so a row without an action ignores the click.
    if (action_) action_();
  });
}

QSize GlassNavRow::sizeHint() const { return layout()->sizeHint(); }
QSize GlassNavRow::minimumSizeHint() const { return layout()->minimumSize(); }

void GlassNavRow::paintEvent(QPaintEvent*) {
  // Plain style: no background; the focus ring only.
  if (!hasFocus()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ring = Glass::accent();
  ring.setAlphaF(0.5f);
  p.setPen(QPen(ring, 2));
  // The pen is 2 wide, so an inset of 1 keeps its outer half inside the widget.
  p.drawPath(Glass::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6));
}
