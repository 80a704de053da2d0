#include "terminal/hosts/CardWidgets.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

QWidget* cardScrollColumn(const std::vector<QWidget*>& cards) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("cards"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  for (QWidget* c : cards) column->addWidget(c);
  column->addStretch(1);
  scroll->setWidget(inner);
  return scroll;
}

QWidget* cardEmptyState(const QString& symbol, const QString& label, const QString& description,
                        const QString& buttonText, std::function<void()> action) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("emptyState"));
  auto* column = new QVBoxLayout(box);
  column->setSpacing(8);
  column->addStretch(1);
  auto* icon = new SymbolView(symbol, 40, TextTone::secondary);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = kitLabel(label, TextStyle::title3);
  title->setObjectName(QStringLiteral("emptyLabel"));
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* text = new WrappingLabel(description, TextStyle::callout, TextTone::secondary);
  text->setObjectName(QStringLiteral("emptyDescription"));
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  if (!buttonText.isEmpty()) {
    auto* button = new QPushButton(buttonText);
    button->setObjectName(QStringLiteral("emptyAction"));
    button->setAccessibleName(buttonText);
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
      if (action) action();
    });
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);
  return box;
}

QWidget* cardSymbol(const QString& name) {
  auto* view = new SymbolView(name, 22, Glass::accent());
  view->setObjectName(QStringLiteral("symbol"));
  view->setFixedWidth(28);
  return view;
}

QVBoxLayout* cardTexts(const QString& title, const QString& second, int maxLines) {
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* t = kitLabel(title, TextStyle::headline);
  t->setObjectName(QStringLiteral("cardTitle"));
  texts->addWidget(t);
  QString shown = second;
  if (maxLines > 0) shown = second.split(QLatin1Char('\n')).mid(0, maxLines).join(QLatin1Char('\n'));
  auto* s = kitLabel(shown, TextStyle::caption, TextTone::secondary);
  s->setObjectName(QStringLiteral("cardSubtitle"));
  s->setAccessibleName(second);
  texts->addWidget(s);
  return texts;
}

QPushButton* cardButton(const QString& text, const QString& objectName) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setAccessibleName(text);
  button->setAutoDefault(false);
  return button;
}

void retireWidget(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

QHBoxLayout* paneToolbar(QWidget* page, const QString& objectName, const QString& tooltip, std::function<void()> action) {
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(16, 8, 16, 0);
  toolbar->addStretch(1);
  auto* add = new QToolButton;
  add->setObjectName(objectName);
  add->setIcon(SymbolIcon::icon(QStringLiteral("plus"), page->palette().color(QPalette::ButtonText)));
  add->setToolTip(tooltip);
  add->setAccessibleName(tooltip);
  QObject::connect(add, &QToolButton::clicked, page, [action = std::move(action)] { action(); });
  toolbar->addWidget(add);
  return toolbar;
}

QPushButton* addSheetButtons(QBoxLayout* into, QDialog* sheet, std::function<void()> save) {
  into->addStretch(1);
  auto* cancel = new QPushButton(L("取消"));
  cancel->setObjectName(QStringLiteral("cancel"));
  cancel->setAccessibleName(cancel->text());
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
  auto* saveButton = new QPushButton(L("保存"));
  saveButton->setObjectName(QStringLiteral("save"));
  saveButton->setAccessibleName(saveButton->text());
  saveButton->setDefault(true);
  QObject::connect(saveButton, &QPushButton::clicked, sheet, [save = std::move(save)] { save(); });
  into->addWidget(cancel);
  into->addWidget(saveButton);
  return saveButton;
}
