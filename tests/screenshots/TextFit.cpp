/*
 * Compares the width, and for wrapped texts the height, that a text needs with the room its widget
 * has in the current layout. clippedTexts walks the window and its visible descendants and sends
 * each to the check for its kind, and each check appends one line per text that does not fit.
 * Nothing is laid out here, so the caller must show or resize the window and let pending layouts
 * run first. Most checks tolerate one pixel of excess.
 */
#include "TextFit.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QToolButton>

#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"

namespace {

// Names a widget by the object names from the outermost ancestor down, then its class, as in
// "page/serviceSwitch (QWidget)". Ancestors without a name are skipped.
QString where(const QWidget* w) {
  QStringList path;
  for (const QWidget* p = w; p; p = p->parentWidget())
    if (!p->objectName().isEmpty()) path.prepend(p->objectName());
  return path.join(u'/') + QStringLiteral(" (") + QString::fromLatin1(w->metaObject()->className()) + u')';
}

QString line(const QWidget* w, const QString& text, int need, int room) {
  return QStringLiteral("%1: \"%2\" needs %3 px, has %4").arg(where(w), text).arg(need).arg(room);
}

// The button's text as drawn: a mnemonic "&" is not shown.
QString shownButtonText(const QAbstractButton* b) {
  QString t = b->text();
  // A doubled "&" is a literal one, so it is parked under a control character while the single
  // ones are removed: "Save && &Quit" becomes "Save & Quit". Removing first would lose both.
  t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  t.remove(u'&');
  t.replace(u'\x01', u'&');
  return t;
}

void checkLabel(const QLabel* label, QStringList& out) {
  const QString text = label->text();
  if (text.isEmpty() || label->pixmap().isNull() == false) return;
  // With AutoText, QLabel itself decides by mightBeRichText, so the text is measured the way it is
  // drawn and tags are not counted as characters.
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
  // The label's margin is taken off on both sides: contents 100 px wide with a margin of 4 leave
  // 92.
  const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
  if (label->wordWrap()) {
    // Every word fits on a line, and the lines fit the height.
    const int needHeight = label->heightForWidth(label->width());
    if (needHeight > label->height() + 1) out << line(label, text, needHeight, label->height()) + QStringLiteral(" (height)");
    const int widest = label->minimumSizeHint().width();
    if (widest > label->width() + 1) out << line(label, text, widest, label->width());
    return;
  }
  int need = 0;
  if (rich) {
    QTextDocument doc;
    doc.setDefaultFont(label->font());
    // The document's default margin would otherwise be added to the width.
    doc.setDocumentMargin(0);
    doc.setHtml(text);
    need = int(std::ceil(doc.idealWidth()));
  } else {
    // Each line of a plain text is measured alone and the widest one counts.
    for (const QString& part : text.split(u'\n')) need = std::max(need, label->fontMetrics().horizontalAdvance(part));
  }
  if (need > room.width() + 1) out << line(label, text, need, room.width());
}

void checkPushButton(const QPushButton* b, QStringList& out) {
  const QString text = shownButtonText(b);
  if (text.isEmpty()) return;
  // Describes the button to the style with its flat, default and menu state, because the room left
  // for the contents can depend on them.
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.features = b->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
  if (b->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
  if (b->menu()) opt.features |= QStyleOptionButton::HasMenu;
  opt.text = b->text();
  opt.icon = b->icon();
  opt.iconSize = b->iconSize();
  const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
  int need = b->fontMetrics().horizontalAdvance(text);
  // The text shares the contents with the icon and a gap of 4 px. A 60 px text with a 16 px icon
  // needs 80, which is reported when the room is 78 (80 > 79).
  if (!b->icon().isNull()) need += b->iconSize().width() + 4;
  if (b->menu()) need += b->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, b);
  if (need > contents.width() + 1) out << line(b, text, need, contents.width());
}

void checkOtherButton(const QAbstractButton* b, QStringList& out) {
  const QString text = shownButtonText(b);
  if (text.isEmpty()) return;
  if (auto* tool = qobject_cast<const QToolButton*>(b); tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
  // The size hint includes the frame and any indicator, so it is compared with the whole width and
  // not with a contents rectangle.
  const int need = b->sizeHint().width();
  if (need > b->width() + 1) out << line(b, text, need, b->width());
}

}  // namespace

QStringList clippedTexts(QWidget& window) {
  QStringList out;
  QList<QWidget*> all = window.findChildren<QWidget*>();
  // findChildren leaves out the window itself, which may be a label or button too.
  all.prepend(&window);
  for (QWidget* w : all) {
    // Asks whether the widget would be seen if the window were, so the pages hidden in a stack are
    // skipped even when the window is not on screen.
    if (!w->isVisibleTo(&window) || w->width() <= 0) continue;
    if (auto* picker = qobject_cast<SegmentedControl*>(w)) {
      // Equal segments in a track inset by 2 px; a segment's text is kept 2 px from its
      // edges, on one line or wrapped at its spaces within the track's height.
      const QStringList& segments = picker->segments();
      // A control 304 px wide with three segments gives (304 - 4) / 3 - 4 = 96 px each. The test
      // for an empty list avoids a division by zero.
      const int room = segments.isEmpty() ? 0 : int((picker->width() - 4) / segments.size()) - 4;
      for (const QString& s : segments) {
        if (picker->fontMetrics().horizontalAdvance(s) <= room) continue;
        // The height is practically unlimited, so the result tells how tall the wrapped text
        // becomes. A single word wider than the room cannot wrap and shows up as excess width; max
        // keeps the rectangle valid when the room is zero or negative.
        const QRect wrapped =
            picker->fontMetrics().boundingRect(QRect(0, 0, std::max(1, room), 100000), Qt::TextWordWrap, s);
        if (wrapped.width() > room) out << line(w, s, wrapped.width(), room);
        if (wrapped.height() > picker->height() - 4)
          out << line(w, s, wrapped.height(), picker->height() - 4) + QStringLiteral(" (height)");
      }
    } else if (auto* elided = qobject_cast<ElidedLabel*>(w)) {
      // A value cut in its middle or at its start (a link, a path) is shown whole elsewhere
      // (copied, or in its editor); a fixed text is cut at its end, and must not be.
      if (elided->elideMode() == Qt::ElideRight && !elided->text().isEmpty() && elided->shownText() != elided->text())
        out << line(w, elided->text(), elided->fontMetrics().horizontalAdvance(elided->text()), w->width());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      checkLabel(label, out);
    } else if (auto* push = qobject_cast<QPushButton*>(w)) {
      checkPushButton(push, out);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      // Tool buttons, check boxes and radio buttons end up here. A QPushButton is a
      // QAbstractButton as well, so its own branch has to come before this one.
      checkOtherButton(button, out);
    }
  }
  return out;
}
