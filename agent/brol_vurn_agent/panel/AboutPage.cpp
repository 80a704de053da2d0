/*
 * Shows the product name, a version button that copies its version text, and a button that emits
 * closeRequested. The copied_ flag is the state that changes: a click sets it, showing the page
 * clears it, and refresh() draws the button from it. Code that changes the flag has to call
 * refresh() afterwards, because the icon and tooltip are set nowhere else.
 */
#include "panel/AboutPage.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "helper/BuildInfo.hpp"
#include "host/AgentState.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

AboutPage::AboutPage(AgentState&, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), services_(services) {
  setObjectName(QStringLiteral("aboutPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new SymbolView(QStringLiteral("display.and.arrow.down"), 36, Glass::accent()), 0, Qt::AlignHCenter);
  column->addWidget(kitLabel(QStringLiteral("Brolvane Vurn"), TextStyle::headline), 0, Qt::AlignHCenter);
  // Made without text: the refresh() that ends the constructor fills in the text, icon and
  // tooltip, so it has to run after this.
  version_ = panel::plainButton({}, TextStyle::caption, QStringLiteral("versionButton"));
  applyTextStyle(version_, TextStyle::caption, TextTone::secondary);
  version_->setLayoutDirection(Qt::RightToLeft);  // the symbol after the text
  column->addWidget(version_, 0, Qt::AlignHCenter);
  connect(version_, &QPushButton::clicked, this, [this] {
    if (services_.clipboard) services_.clipboard->setText(versionText());
    copied_ = true;
    refresh();
  });
  QPushButton* ok = panel::button(L("好"), TextStyle::body, QStringLiteral("ok"));
  panel::makeDefault(ok);
  auto* okRow = new QHBoxLayout;
  okRow->setContentsMargins(0, 4, 0, 0);
  okRow->addWidget(ok, 0, Qt::AlignHCenter);
  column->addLayout(okRow);
  connect(ok, &QPushButton::clicked, this, &PanelPart::closeRequested);
  refresh();
}

QString AboutPage::versionText() {
  return QString::fromLatin1(AgentState::kAppVersion) + QStringLiteral(" (") +
         QString::fromLatin1(build_info::identifier()) + QStringLiteral(")");
}

void AboutPage::panelAppeared() {
  copied_ = false;
  refresh();
}

void AboutPage::refresh() {
  version_->setText(L("版本") + QLatin1Char(' ') + versionText());
  // A screen reader gets the same string as the screen; the copied state shows only in the icon
  // and tooltip.
  version_->setAccessibleName(version_->text());
  version_->setIcon(SymbolIcon::icon(copied_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
                                     kitTextColor(palette(), TextTone::secondary)));
  version_->setToolTip(copied_ ? L("已复制") : L("点击复制版本号"));
}
