/*
 * Builds the widgets that the share sheets have in common and the cloud client they send requests
 * with. sheetFrame sets up a dialog around sheetHeader and hands back an empty content layout,
 * which the caller fills, often with a scrollColumn. The builders return widgets without a parent;
 * adding them to a layout gives them their owner. ChipLabel is the one class here, and it does its
 * own painting so that it can shrink.
 */
#include "share/ShareWidgets.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QPushButton>
#include <QGraphicsOpacityEffect>
#include <QScrollArea>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "ui/kit/GlassCard.hpp"

#include "panel/PageSupport.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/KitLabels.hpp"

ChipLabel::ChipLabel(const QString& text, const QColor& tint, QWidget* parent) : QLabel(parent), tint_(tint) {
  setObjectName(QStringLiteral("chip"));
  setTextFormat(Qt::PlainText);  // before the text, which is then laid out once
  setText(text);
  setFont(kitFont(TextStyle::caption2));
  // The margins count in the size hint and bound contentsRect, so paintEvent and minimumSizeHint
  // both depend on them.
  setContentsMargins(7, 2, 7, 2);
  // Screen readers get the full text even when the painted one is cut.
  setAccessibleName(text);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, tint);
  setPalette(p);
  // Maximum makes the size hint the upper limit, so a chip never stretches but may shrink down to
  // minimumSizeHint.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// QLabel would report the full width of a one-line text as its minimum, and the layout could then
// not narrow the chip. The minimum here is one ellipsis plus the side margins of 7 each.
QSize ChipLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + m.left() + m.right(), sizeHint().height()};
}

void ChipLabel::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = tint_;
  fill.setAlphaF(0.14);
  painter.fillPath(Glass::capsule(QRectF(rect())), fill);
  const QRect area = contentsRect();
  if (fontMetrics().horizontalAdvance(text()) <= area.width()) {
    // QLabel::paintEvent opens its own painter on this widget, and a widget can have only one
    // active painter at a time, so this one must end first. The capsule is already drawn and stays
    // beneath the text.
    painter.end();
    QLabel::paintEvent(event);
    return;
  }
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  // Reached when the text is wider than the area; QLabel would clip it without an ellipsis.
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

QWidget* sheetHeader(QDialog* sheet, const QString& symbol, const QColor& tint, const QString& title,
                     const QString& subtitle) {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(Glass::kRowSpacing);
  row->addWidget(new GlassIconBadge(symbol, tint, 30), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleLabel = kitLabel(title, TextStyle::title3);
  QFont f = titleLabel->font();
  f.setWeight(QFont::DemiBold);
  titleLabel->setFont(f);
  titleLabel->setObjectName(QStringLiteral("title"));
  texts->addWidget(titleLabel);
  auto* sub = new WrappingLabel(subtitle, TextStyle::caption, TextTone::secondary);
  sub->setObjectName(QStringLiteral("subtitle"));
  texts->addWidget(sub);
  // The stretch of 1 gives the texts the spare width and pushes the close button to the far edge.
  row->addLayout(texts, 1);
  auto* close = panel::button(L("关闭"), TextStyle::body, QStringLiteral("closeButton"));
  // Escape clicks the button, so both ways of closing go through reject().
  close->setShortcut(QKeySequence(Qt::Key_Escape));
  QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::reject);
  row->addWidget(close, 0, Qt::AlignVCenter);
  return header;
}

QVBoxLayout* sheetFrame(QDialog* sheet, const QString& symbol, const QColor& tint, const QString& title,
                        const QString& subtitle) {
  sheet->setWindowTitle(title);
  sheet->setWindowModality(Qt::WindowModal);
  // The layout installs itself on the sheet, which must not have one yet; call this once per
  // dialog, before adding content.
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(sheetHeader(sheet, symbol, tint, title, subtitle));
  column->addWidget(panel::divider());
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  // The content takes the remaining height, while header and divider keep theirs.
  column->addWidget(content, 1);
  return layout;
}

QPushButton* prominentButton(const QString& text, const QString& objectName, TextStyle style) {
  auto* b = panel::button(text, style, objectName);
  QFont f = b->font();
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  QPalette p = b->palette();
  p.setColor(QPalette::Button, Glass::accent());
  p.setColor(QPalette::ButtonText, Qt::white);
  b->setPalette(p);
  return b;
}

QScrollArea* scrollColumn(int margin, int spacing, QVBoxLayout** column) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(margin, margin, margin, margin);
  col->setSpacing(spacing);
  // The body gets its layout before setWidget, as QScrollArea requires for it to show. The scroll
  // area then owns the body, and the caller can go on filling the column.
  scroll->setWidget(body);
  *column = col;
  return scroll;
}

QWidget* dimmableCard(QWidget* content, bool dimmed, const QString& objectName) {
  auto* card = glassCard(content, 14, 2);
  card->setObjectName(objectName);
  // Only a dimmed card gets the effect: at full opacity it would cost an offscreen pass
  // per card and paint the same.
  if (dimmed) {
    // The effect applies to the card with its children, and the card takes ownership of it.
    auto* opacity = new QGraphicsOpacityEffect(card);
    opacity->setOpacity(Glass::kDisabledOpacity);
    card->setGraphicsEffect(opacity);
  }
  return card;
}

std::optional<CloudAPI> cloudClient(const AgentState& state) {
  // The token is checked along with the login state because it is dereferenced right after.
  if (!state.cloudLoggedIn() || !state.cloudToken()) return std::nullopt;
  return CloudAPI{state.cfBase().toStdString(), state.cloudToken()->toStdString()};
}
