/*
 * Fills one window with sample kit elements and returns it without showing it. The page is built
 * from the inside out: column stacks loose widgets, a section or a card wraps each stack, and the
 * page layout takes the results from top to bottom. The switch rows reach their values through
 * bindings made by bind, which refer to three booleans in a child object of the window, so these
 * values need no owner of their own.
 */
#include "KitGallery.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/GlassNavRow.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/GlassSection.hpp"
#include "ui/kit/GlassToggleRow.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// Values the demo switches are bound to; owned by the gallery window.
struct GalleryValues : QObject {
  using QObject::QObject;
  // One switch starts on and two start off, so both positions are in the picture. A write through
  // a binding lands here.
  bool service = true;
  bool control = false;
  bool locked = false;
};

// Both lambdas hold a reference to the caller's bool, not a copy. The bool must therefore outlive
// whatever uses the binding; a local of makeKitGallery would be gone by the time the window is
// shown.
Binding<bool> bind(bool& value) {
  return {[&value] { return value; }, [&value](bool v) { value = v; }};
}

// Adding a widget to the layout makes it a child of the returned column, so callers pass fresh
// widgets without a parent and then place just the column. The margins are zero so that nested
// columns add no inset to that of the card around them.
QWidget* column(std::initializer_list<QWidget*> widgets, int spacing) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(spacing);
  for (QWidget* x : widgets) v->addWidget(x);
  return w;
}

}  // namespace

QWidget* makeKitGallery() {
  auto* window = new GlassBackdrop;
  window->setObjectName(QStringLiteral("kitGallery"));
  window->setWindowTitle(QStringLiteral("Glass kit"));
  auto* values = new GalleryValues(window);

  auto* page = new QVBoxLayout(window);
  page->setContentsMargins(24, 24, 24, 24);
  page->setSpacing(16);

  auto* title = kitLabel(QStringLiteral("Brolvane Vurn"), TextStyle::title3);
  page->addWidget(title);

  // Switch rows, one of them disabled, with a divider between them.
  auto* service = new GlassToggleRow(QStringLiteral("display"), Glass::accent(), QStringLiteral("Allow remote connections"),
                                     QStringLiteral("Turn on so your phone can find and connect to this computer"),
                                     bind(values->service), false);
  auto* control = new GlassToggleRow(QStringLiteral("lock.fill"), QColor(0x34, 0xc7, 0x59),
                                     QStringLiteral("Allow control (keyboard/mouse)"), std::nullopt, bind(values->control), false);
  // The last argument is true here and false in the two rows above: this is the disabled one. Its
  // subtitle is also the longest text on the page.
  auto* locked = new GlassToggleRow(QStringLiteral("display.trianglebadge.exclamationmark"), QColor(0xff, 0x95, 0x00),
                                    QStringLiteral("Remote access while locked (experimental)"),
                                    QStringLiteral("Installs a background component so the computer can be viewed remotely and unlocked "
                                                   "by typing the password while locked. (disabled)"),
                                    bind(values->locked), true);
  auto* trailingSpinner = new Spinner(14);
  page->addWidget(new GlassSection(QStringLiteral("Remote desktop service"), QStringLiteral("display"),
                                   column({service, new GlassRowDivider, control, new GlassRowDivider, locked}, 10),
                                   trailingSpinner));

  // Navigation rows.
  auto* navs = column({new GlassNavRow(QStringLiteral("network"), QColor(0x5e, 0x5c, 0xe6), QStringLiteral("Direct connection"),
                                       QStringLiteral("All interfaces · port 4859"), [] {}),
                       new GlassRowDivider,
                       new GlassNavRow(QStringLiteral("speaker.wave.2.fill"), QColor(0xff, 0x2d, 0x55),
                                       QStringLiteral("Display · Audio · Power"), std::nullopt, [] {})},
                      10);
  // std::nullopt stands where the first section passes a symbol name, and there is no trailing
  // widget, so the page shows a section in its shorter form too.
  page->addWidget(new GlassSection(QStringLiteral("Connection"), std::nullopt, navs));

  // Badges, a pill, a segmented control and the text styles on a plain card.
  auto* badges = new QWidget;
  auto* row = new QHBoxLayout(badges);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  const char* symbols[] = {"display", "display.fill", "display.slash", "display.and.arrow.down", "display.2",
                           "display.trianglebadge.exclamationmark", "info.circle", "macwindow"};
  for (const char* s : symbols) row->addWidget(new GlassIconBadge(QString::fromLatin1(s), Glass::accent(), 30));
  auto* pillText = kitLabel(QStringLiteral("vurnpair:1:192.168.1.20:4859"), TextStyle::caption, TextTone::secondary);
  // These margins lie inside the label, so the pill wrapped around it gets room beside the text:
  // 20 pixels more in width and 8 in height.
  pillText->setContentsMargins(10, 4, 10, 4);
  row->addWidget(glassPill(pillText));
  // The stretch takes the spare width, which keeps badges and pill together at the left.
  row->addStretch(1);

  auto* segmented = new SegmentedControl({QStringLiteral("Account"), QStringLiteral("SSH 主机"), QStringLiteral("脚本")});
  // Each sample names its own style, so the picture can be read without the code.
  auto* styles = column({kitLabel(QStringLiteral("Title 3 — 远程桌面"), TextStyle::title3),
                         kitLabel(QStringLiteral("Headline — Connection History"), TextStyle::headline),
                         kitLabel(QStringLiteral("Body — Listening — waiting for a connection"), TextStyle::body),
                         kitLabel(QStringLiteral("Callout — Show mouse cursor in stream"), TextStyle::callout),
                         kitLabel(QStringLiteral("Caption, secondary — v0.9.0"), TextStyle::caption, TextTone::secondary),
                         kitLabel(QStringLiteral("Caption 2, tertiary — 正在监听，等待连接"), TextStyle::caption2, TextTone::tertiary)},
                        4);
  page->addWidget(glassCard(column({badges, segmented, styles}, 14), 14, 16));
  // Spare height goes below the card instead of between the sections.
  page->addStretch(1);
  // With page margins of 24 on either side, a width of 560 leaves 512 for the sections and the
  // card.
  window->resize(560, 720);
  return window;
}
