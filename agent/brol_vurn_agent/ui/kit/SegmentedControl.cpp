/*
 * Divides a track into equal segments and uses the same geometry for painting and for hit testing.
 * Clicks and arrow keys both end in choose, which is where currentChanged is emitted; the setters
 * change the state silently. The height depends on the width: heightForWidth finds the tallest
 * wrapped text, the size hints report it for the present width, and resizeEvent asks for a new
 * layout when it changes.
 */
#include "ui/kit/SegmentedControl.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include "ui/kit/Glass.hpp"

namespace {
constexpr int kHeight = 24;
constexpr int kSegmentPadding = 12;
constexpr qreal kTrackInset = 2;
constexpr qreal kTrackRadius = 7;
// A segment's text is kept this far from the segment's sides, and a wrapped text this far
// from the track's top and bottom.
constexpr int kTextInset = 2;
constexpr int kWrappedTextInset = 4;
// Shared by measuring and drawing, so a text breaks into the same lines in both.
constexpr int kTextFlags = Qt::AlignCenter | Qt::TextWordWrap;
}  // namespace

SegmentedControl::SegmentedControl(const QStringList& segments, QWidget* parent) : QWidget(parent) {
  setFont(kitFont(TextStyle::callout));
  // The control takes focus by Tab but not by a click.
  setFocusPolicy(Qt::TabFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setSegments(segments);
}

void SegmentedControl::setSegments(const QStringList& segments) {
  segments_ = segments;
  // The selection is -1 exactly when there are no segments. Otherwise it is pulled into range
  // without a signal: index 2 becomes 1 when two segments remain, and -1 becomes 0 when an empty
  // control is filled. Disabled indices are kept, as they belong to positions and not to texts.
  current_ = segments_.isEmpty() ? -1 : std::clamp(current_, 0, int(segments_.size()) - 1);
  updateGeometry();
  update();
}

void SegmentedControl::setCurrentIndex(int index) {
  // An index out of range is ignored. Whether the segment is enabled is not checked, so the owner
  // can select one that the user cannot.
  if (index < 0 || index >= segments_.size()) return;
  current_ = index;
  update();
}

void SegmentedControl::setSegmentEnabled(int index, bool enabled) {
  if (enabled == isSegmentEnabled(index)) return;
  if (enabled) disabled_.remove(index);
  else disabled_.insert(index);
  update();
}

bool SegmentedControl::isSegmentEnabled(int index) const { return !disabled_.contains(index); }

QSize SegmentedControl::sizeHint() const {
  int widest = 0;
  for (const QString& s : segments_) widest = std::max(widest, fontMetrics().horizontalAdvance(s));
  // As tall as the width it has now needs (its height is fixed at that).
  return QSize(int(segments_.size()) * (widest + 2 * kSegmentPadding), width() > 0 ? heightForWidth(width()) : kHeight);
}

QSize SegmentedControl::minimumSizeHint() const {
  // Each segment as wide as the longest part of a text that cannot be broken (a word;
  // Chinese and Japanese break between any two characters).
  int widest = 0;
  // Measuring in a rectangle one pixel wide forces a break wherever one is allowed, so the width
  // that comes back is that of the longest unbreakable piece.
  for (const QString& s : segments_)
    widest = std::max(widest, fontMetrics().boundingRect(QRect(0, 0, 1, 100000), kTextFlags, s).width());
  // With a longest piece of 40 a segment needs 40 + 4 + 1 = 45, and three of them with the track's
  // insets need 139. Very short texts still get 24 per segment.
  const int segment = std::max(2 * kSegmentPadding, widest + 2 * kTextInset + 1);
  return QSize(int(segments_.size()) * segment + int(2 * kTrackInset), width() > 0 ? heightForWidth(width()) : kHeight);
}

void SegmentedControl::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Asking for a new layout only when the needed height differs keeps ordinary resizes from
  // setting off further layout passes.
  if (e->oldSize().width() != width() && heightForWidth(e->oldSize().width()) != heightForWidth(width()))
    updateGeometry();
}

int SegmentedControl::textRoom(int width) const {
  // For example, four segments in a width of 204 leave (204 - 4) / 4 - 4 = 46 for each text. In a
  // very narrow control the result can be negative, which textHeight raises to 1 before it
  // measures.
  return segments_.isEmpty() ? 0 : int((width - 2 * kTrackInset) / segments_.size()) - 2 * kTextInset;
}

int SegmentedControl::textHeight(const QString& text, int room) const {
  if (fontMetrics().horizontalAdvance(text) <= room) return fontMetrics().height();
  return fontMetrics().boundingRect(QRect(0, 0, std::max(1, room), 10000), kTextFlags, text).height();
}

int SegmentedControl::heightForWidth(int width) const {
  const int room = textRoom(width);
  int tallest = fontMetrics().height();
  for (const QString& s : segments_) tallest = std::max(tallest, textHeight(s, room));
  // While every text fits on one line the height stays at 24. If the tallest wrapped text is 32
  // high, the control becomes 32 + 2 * (2 + 4) = 44.
  if (tallest <= fontMetrics().height()) return kHeight;
  return tallest + int(2 * (kTrackInset + kWrappedTextInset));
}

QRectF SegmentedControl::segmentRect(int index) const {
  const QRectF track = QRectF(rect()).adjusted(kTrackInset, kTrackInset, -kTrackInset, -kTrackInset);
  const qreal w = segments_.isEmpty() ? 0 : track.width() / segments_.size();
  return QRectF(track.left() + index * w, track.top(), w, track.height());
}

// A point in the track's inset lies in no segment and gives -1, which choose ignores. On a shared
// edge the lower index wins.
int SegmentedControl::segmentAt(const QPoint& pos) const {
  for (int i = 0; i < segments_.size(); ++i)
    if (segmentRect(i).contains(pos)) return i;
  return -1;
}

void SegmentedControl::choose(int index) {
  if (index < 0 || index >= segments_.size() || index == current_ || !isSegmentEnabled(index)) return;
  current_ = index;
  update();
  emit currentChanged(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) choose(segmentAt(e->position().toPoint()));
}

// The search steps over disabled segments and stops at the ends without wrapping round: with
// segment 1 disabled, Right goes from 0 to 2. Other keys go to the base class, so the parent can
// still receive them.
void SegmentedControl::keyPressEvent(QKeyEvent* e) {
  const int step = e->key() == Qt::Key_Left ? -1 : e->key() == Qt::Key_Right ? 1 : 0;
  if (step == 0) {
    QWidget::keyPressEvent(e);
    return;
  }
  // The next enabled segment that way.
  for (int i = current_ + step; i >= 0 && i < segments_.size(); i += step) {
    if (isSegmentEnabled(i)) {
      choose(i);
      return;
    }
  }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor track = palette().color(QPalette::WindowText);
  track.setAlphaF(0.07f);
  p.fillPath(Glass::continuousRoundedRect(QRectF(rect()), kTrackRadius + kTrackInset), track);
  for (int i = 0; i < segments_.size(); ++i) {
    const QRectF r = segmentRect(i);
    if (i == current_) {
      p.fillPath(Glass::continuousRoundedRect(r.translated(0, 0.5), kTrackRadius), QColor(0, 0, 0, 20));
      p.fillPath(Glass::continuousRoundedRect(r, kTrackRadius), palette().color(QPalette::Base));
    } else if (i > 0 && i - 1 != current_) {
      // Separators that touch the selected segment are left out. With segment 1 of four selected,
      // only the line before segment 3 is drawn.
      QColor sep = palette().color(QPalette::WindowText);
      sep.setAlphaF(0.15f);
      p.fillRect(QRectF(r.left() - 0.5, r.top() + 5, 1, r.height() - 10), sep);
    }
    QColor text = kitTextColor(palette(), TextTone::primary);
    if (!isSegmentEnabled(i)) text.setAlphaF(text.alphaF() * Glass::kDisabledOpacity);
    p.setPen(text);
    const QRectF room = r.adjusted(kTextInset, 0, -kTextInset, 0);
    const QString& shown = segments_[i];
    // The same one-line test as in textHeight, but with the unrounded room, which is never
    // smaller. A text measured as one line is therefore drawn as one.
    if (fontMetrics().horizontalAdvance(shown) <= room.width()) {
      p.drawText(room, Qt::AlignCenter, shown);
    } else {
      p.drawText(room, kTextFlags, shown);
    }
  }
  if (hasFocus() && current_ >= 0) {
    QColor ring = Glass::accent();
    ring.setAlphaF(0.5f);
    p.setPen(QPen(ring, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(Glass::continuousRoundedRect(segmentRect(current_), kTrackRadius));
  }
}
