// The pages and landing sections of the panel that are not built yet: a titled
// placeholder with a back button, so the frame's navigation works end to end.
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "panel/PanelPages.hpp"
#include "ui/Localization.hpp"

namespace {

PanelPart* placeholderPart(const QString& title, bool withBack, QWidget* parent) {
  auto* part = new PanelPart(parent);
  auto* column = new QVBoxLayout(part);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* label = new QLabel(title, part);
  label->setTextFormat(Qt::PlainText);
  column->addWidget(label);
  if (withBack) {
    auto* back = new QPushButton(L("返回"), part);
    back->setObjectName(QStringLiteral("backButton"));
    QObject::connect(back, &QPushButton::clicked, part, &PanelPart::closeRequested);
    column->addWidget(back, 0, Qt::AlignLeft);
  }
  return part;
}

}  // namespace

PanelPart* makePanelPage(PanelPage which, PanelVariant, AgentState&, const PanelServices&, QWidget* parent) {
  if (which == PanelPage::keyConfig) return nullptr;
  return placeholderPart(QString::number(static_cast<int>(which)), true, parent);
}

PanelPart* makeClosedConfig(PanelVariant, AgentState&, const PanelServices&, QWidget* parent) {
  return placeholderPart(QString(), false, parent);
}

PanelPart* makePanelFooter(AgentState&, const PanelServices&, QWidget* parent) {
  return placeholderPart(QString(), false, parent);
}
