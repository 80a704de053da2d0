#pragma once
// The look shared by every view: text styles, text tones, the accent colour, the
// "glass" numbers and the shapes of cards, pills and badges. A view names a text style
// and a kit element; it never sets its own font size, colour, radius or shadow.
//
// Lengths are logical pixels, opacities fractions of 1.
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>
#include <functional>

class QLabel;
class QPalette;
class QWidget;

namespace Glass {

// The application's accent: the palette's highlight colour, read once on first use.
QColor accent();

// Card: hairline stroke inside its edge and a soft drop shadow below.
inline constexpr qreal kStrokeWidth = 0.5;
inline constexpr qreal kStrokeOpacity = 0.08;  // white
inline constexpr qreal kShadowOpacity = 0.12;  // black
inline constexpr qreal kShadowBlur = 8;
inline constexpr qreal kShadowOffsetY = 3;
// Materials: translucent fills of the palette's window colour.
inline constexpr qreal kRegularMaterialOpacity = 0.75;
inline constexpr qreal kUltraThinMaterialOpacity = 0.45;
// Icon badge: symbol size, corner radius and tint fill, relative to the badge size.
inline constexpr qreal kBadgeSymbolScale = 0.48;
inline constexpr qreal kBadgeRadiusScale = 0.3;
inline constexpr qreal kBadgeTintOpacity = 0.16;
// Rows.
inline constexpr qreal kDisabledOpacity = 0.55;
inline constexpr qreal kDividerOpacity = 0.35;
inline constexpr int kRowSpacing = 12;
inline constexpr int kRowTextSpacing = 2;
inline constexpr int kRowBadgeSize = 30;
inline constexpr int kToggleRowMinGap = 8;
// Section: a card with these numbers.
inline constexpr qreal kSectionRadius = 14;
inline constexpr int kSectionPadding = 16;
inline constexpr int kSectionSpacing = 14;
inline constexpr int kSectionHeaderSpacing = 8;

// The rectangle with the platform's smooth ("continuous") corners of `radius`: each
// corner blends into its edges over about 1.53 × radius instead of a circular arc.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);
// A capsule: continuous corners of half the shorter side.
QPainterPath capsule(const QRectF& rect);

// The fill of a material over the palette's window colour.
QColor regularMaterial(const QPalette& palette);
QColor ultraThinMaterial(const QPalette& palette);

}  // namespace Glass

// Text styles (pixel sizes): title-3 15, headline 13 bold, body 13, callout 12,
// caption 10, caption-2 10.
enum class TextStyle { title3, headline, body, callout, caption, caption2 };
// Text tones: the palette's text colour at 100 %, 50 % and 26 %.
enum class TextTone { primary, secondary, tertiary };

QFont kitFont(TextStyle style);
QColor kitTextColor(const QPalette& palette, TextTone tone);
// Gives a widget a text style and tone (its font and its palette's text colours).
void applyTextStyle(QWidget* widget, TextStyle style, TextTone tone = TextTone::primary);

// A two-way binding to a value the caller owns: the view reads through `get` and writes
// through `set`, and reads again after writing (the owner may refuse a change).
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;
};
