/*
 * Paints translucent cards, pills and the window gradient behind them. A card cannot paint outside
 * its own rectangle, so its shadow is a sibling widget that the card creates in its parent, keeps
 * directly beneath itself and deletes. The card's events drive this: a new parent rebuilds the
 * shadow, and a change of place, size, visibility or stacking moves it along. The shadow's blurred
 * image is costly, so it is kept until the card's size, the radius or the screen's pixel ratio
 * changes.
 */
#include "ui/kit/GlassCard.hpp"

#include <QEvent>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>
#include <vector>

#include "ui/kit/Glass.hpp"

namespace {

// Three box blurs in a row come close to a Gaussian blur of the same radius.
void boxBlurAlpha(std::vector<float>& a, int w, int h, int r) {
  if (r <= 0) return;
  std::vector<float> tmp(a.size());
  // Each output pixel is the mean of 2r + 1 inputs, nine for r = 4.
  const float scale = 1.0f / float(2 * r + 1);
  auto pass = [&](const std::vector<float>& src, std::vector<float>& dst, bool horizontal) {
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    for (int line = 0; line < lines; ++line) {
      auto at = [&](int i) -> float {
        // Pixels beyond the border count as transparent, so the blur fades out there.
        if (i < 0 || i >= len) return 0.0f;
        return horizontal ? src[size_t(line) * w + i] : src[size_t(i) * w + line];
      };
      float sum = 0;
      for (int i = -r; i <= r; ++i) sum += at(i);
      for (int i = 0; i < len; ++i) {
        (horizontal ? dst[size_t(line) * w + i] : dst[size_t(i) * w + line]) = sum * scale;
        // The window slides by one: the pixel entering on the right is added and the one leaving
        // on the left taken off, so the cost per pixel does not grow with r.
        sum += at(i + r + 1) - at(i - r);
      }
    }
  };
  // Each round goes from a to tmp along the rows and back along the columns, so the result ends up
  // in a.
  for (int k = 0; k < 3; ++k) {
    pass(a, tmp, true);
    pass(tmp, a, false);
  }
}

}  // namespace

// The soft shadow under a card: black at 12 % in the card's shape, blurred by 8 and
// moved 3 down; drawn from an image made once per card size. It lies under its card,
// follows it, and takes no clicks.
class GlassShadow : public QWidget {
 public:
  // Room for the blur on each side, 12 pixels: at pixel ratio 1 the blur runs three passes of
  // radius 4, which reach just that far.
  static constexpr int kMargin = int(Glass::kShadowBlur) + 4;

  GlassShadow(QWidget* parent, QWidget* card) : QWidget(parent), card_(card) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

  // The geometry is in the parent's coordinates, which suits both widgets because they share that
  // parent; stacking under the card needs this too.
  void follow(const QRect& cardGeometry, qreal radius, bool visible) {
    radius_ = radius;
    setGeometry(cardGeometry.adjusted(-kMargin, -kMargin, kMargin, kMargin));
    stackUnder(card_);
    setVisible(visible);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Takes off the margins added in follow() to get the card's size back.
    const QSize cardSize = size() - QSize(2 * kMargin, 2 * kMargin);
    if (cardSize.isEmpty()) return;
    const qreal dpr = devicePixelRatioF();
    if (image_.isNull() || imageCard_ != cardSize || imageRadius_ != radius_ || image_.devicePixelRatio() != dpr) {
      image_ = render(cardSize, radius_, dpr);
      imageCard_ = cardSize;
      imageRadius_ = radius_;
    }
    QPainter p(this);
    p.drawImage(QPointF(0, Glass::kShadowOffsetY), image_);
  }

 private:
  static QImage render(QSize card, qreal radius, qreal dpr) {
    const QSize logical = card + QSize(2 * kMargin, 2 * kMargin);
    QImage shape(logical * dpr, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
      QPainter p(&shape);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(dpr, dpr);
      p.fillPath(Glass::continuousRoundedRect(QRectF(kMargin, kMargin, card.width(), card.height()), radius), Qt::black);
    }
    const int w = shape.width(), h = shape.height();
    std::vector<float> alpha(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
      // Only the alpha is blurred; the shape is plain black, so its colour carries nothing.
      for (int x = 0; x < w; ++x) alpha[size_t(y) * w + x] = float(qAlpha(line[x])) / 255.0f;
    }
    // A blur radius of 8 spreads like a Gaussian of half that deviation; three box passes
    // of radius r give a deviation of sqrt(r(r + 1)).
    const double sigma = Glass::kShadowBlur / 2 * dpr;
    // Solves sqrt(r(r + 1)) = sigma for r. At pixel ratio 1 sigma is 4, which gives 3.53 and
    // rounds to 4; at ratio 2 it is 8, giving 7.52 and 8.
    boxBlurAlpha(alpha, w, h, std::max(1, int(std::lround(std::sqrt(sigma * sigma + 0.25) - 0.5))));
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < w; ++x) {
        // Full coverage becomes 0.12 × 255 = 30.6, stored as 31. Black stays 0 when premultiplied,
        // so the alpha alone can be written.
        const int a = int(std::lround(alpha[size_t(y) * w + x] * Glass::kShadowOpacity * 255));
        line[x] = qRgba(0, 0, 0, std::clamp(a, 0, 255));
      }
    }
    out.setDevicePixelRatio(dpr);
    return out;
  }

  // Not owned; the card deletes its shadow in its destructor, so this pointer does not outlive the
  // card.
  QWidget* card_;
  qreal radius_ = 0;
  QImage image_;
  QSize imageCard_;
  qreal imageRadius_ = -1;
};

// Without a parent no shadow is made yet; it comes with the ParentChange event when the card is
// put into a window or a layout.
GlassCard::GlassCard(QWidget* content, qreal cornerRadius, int padding, QWidget* parent)
    : QWidget(parent), content_(content), radius_(cornerRadius), padding_(padding) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(0);
  if (content) layout->addWidget(content);
  attachShadow();
}

// The shadow belongs to the card's parent, so Qt would not remove it with the card. If the parent
// has already deleted it, the QPointer is null and the delete does nothing.
GlassCard::~GlassCard() { delete shadow_.data(); }

// A shadow cannot stay behind in the former parent, so it is replaced rather than moved; a card
// without a parent has none.
void GlassCard::attachShadow() {
  delete shadow_.data();
  shadow_ = nullptr;
  if (parentWidget()) {
    shadow_ = new GlassShadow(parentWidget(), this);
    placeShadow();
  }
}

void GlassCard::placeShadow() {
  // isVisibleTo() tells whether the card would show once its parent does, so the shadow is right
  // even before the window is on screen.
  if (shadow_) shadow_->follow(geometry(), radius_, isVisibleTo(parentWidget()));
}

bool GlassCard::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ParentChange: attachShadow(); break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    // Shown or hidden while its window is not on screen yet (no Show or Hide comes then).
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::ZOrderChange: placeShadow(); break;
    default: break;
  }
  // The base class still gets each event, as the shadow only follows along.
  return QWidget::event(e);
}

void GlassCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = Glass::continuousRoundedRect(QRectF(rect()), radius_);
  p.fillPath(shape, Glass::regularMaterial(palette()));
  // Stroke border: the line lies fully inside the shape.
  const qreal inset = Glass::kStrokeWidth / 2;
  QPen pen(QColor(255, 255, 255, qRound(255 * Glass::kStrokeOpacity)), Glass::kStrokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  p.setPen(pen);
  // The path is inset by half the line, 0.25, and the radius shrinks by the same amount (14 to
  // 13.75), which keeps the stroke parallel to the edge.
  p.drawPath(Glass::continuousRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_ - inset));
}

GlassPill::GlassPill(QWidget* content, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (content) layout->addWidget(content);
}

void GlassPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The capsule takes its radius from the shorter side: a wide pill 24 high has ends of radius 12.
  p.fillPath(Glass::capsule(QRectF(rect())), Glass::ultraThinMaterial(palette()));
  const qreal inset = Glass::kStrokeWidth / 2;
  p.setPen(QPen(QColor(255, 255, 255, qRound(255 * Glass::kStrokeOpacity)), Glass::kStrokeWidth));
  p.drawPath(Glass::capsule(QRectF(rect()).adjusted(inset, inset, -inset, -inset)));
}

GlassBackdrop::GlassBackdrop(QWidget* parent) : QWidget(parent) {}

void GlassBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor window = palette().color(QPalette::Window);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, window.darker(102));
  g.setColorAt(1, window.darker(109));
  p.fillRect(rect(), g);
}

// The card is returned without a parent and so without a shadow; the caller has to place it.
GlassCard* glassCard(QWidget* content, qreal cornerRadius, int padding) {
  return new GlassCard(content, cornerRadius, padding);
}

GlassPill* glassPill(QWidget* content) { return new GlassPill(content); }
