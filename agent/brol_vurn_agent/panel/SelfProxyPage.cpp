/*
 * Lays out a heading, an explanation and two choices, each a button above its note, with a back
 * button at the end. The page opens nothing itself: a choice emits openRequested with its target
 * PanelPage, and back emits closeRequested, so whoever receives these signals does the navigation.
 */
#include "panel/SelfProxyPage.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"

SelfProxyPage::SelfProxyPage(AgentState&, const PanelServices&, QWidget* parent) : PanelPart(parent) {
  setObjectName(QStringLiteral("selfProxyPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kitLabel(L("自部署代理"), TextStyle::headline));
  column->addWidget(new WrappingLabel(L("默认的服务器代理免费开放，高峰时段可能卡顿；自部署代理可独享带宽。两种方式："),
                                      TextStyle::caption, TextTone::secondary));
  // Runs during construction, so capturing by reference is fine here. The click handler outlives
  // the call and therefore copies d; a reference to that parameter would dangle by the first
  // click.
  auto option = [&](const QString& title, const QString& note, const QString& name, PanelPage d) {
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    QPushButton* b = panel::button(title, TextStyle::body, name);
    block->addWidget(b, 0, Qt::AlignLeft);
    block->addWidget(new WrappingLabel(note, TextStyle::caption2, TextTone::secondary));
    column->addLayout(block);
    connect(b, &QPushButton::clicked, this, [this, d] { emit openRequested(d); });
  };
  option(L("自有 Cloudflare TURN Key…"), L("转发走你自己的 Cloudflare 账号，无需自备服务器。"),
         QStringLiteral("openCloudflareConfig"), PanelPage::cloudflareConfig);
  option(L("自建 tessik-gateway 代理…"), L("在你的服务器上运行 tessik-gateway，流量经它转发。"),
         QStringLiteral("openRelayConfig"), PanelPage::relayConfig);
  QPushButton* back = panel::button(L("返回"), TextStyle::body, QStringLiteral("back"));
  panel::makeDefault(back);
  column->addLayout(panel::trailingRow({back}));
  connect(back, &QPushButton::clicked, this, &PanelPart::closeRequested);
}
