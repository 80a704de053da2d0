/*
 * Edits a working copy of the connection allow-list and hands it back only on Save. The rows are
 * drawn from draft_ alone: add() and removeAt() change it and then call rebuildRows(), which makes
 * a new widget for each entry. save() checks the draft with showUnreadable() and passes a copy to
 * panel::guarded(), whose callback stores it and emits closeRequested. Cancel emits the same
 * signal and leaves the saved list as it was.
 */
#include "panel/AccessControlPage.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

AccessControlPage::AccessControlPage(AgentState& state, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state), services_(services) {
  setObjectName(QStringLiteral("accessControlPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kitLabel(L("访问权限设置"), TextStyle::headline));
  column->addWidget(new WrappingLabel(
      L("仅允许列表中的 IP / 网段(CIDR)连接；留空＝不限制。仅对直连有效——中继/服务器转发的来源是中继地址，无法按 IP 限制。"),
      TextStyle::caption, TextTone::secondary));
  rows_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(rows_);
  empty_ = new WrappingLabel(L("（当前不限制，任何设备凭连接串/密钥都可连）"), TextStyle::caption, TextTone::secondary);
  empty_->setObjectName(QStringLiteral("noRestriction"));
  column->addWidget(empty_);

  auto* addRow = new QHBoxLayout;
  addRow->setSpacing(6);
  input_ = panel::field(L("IP 或网段，如 192.168.1.0/24"), true, QStringLiteral("allowlistInput"));
  QPushButton* addButton = panel::button(L("添加"), TextStyle::caption, QStringLiteral("add"));
  addRow->addWidget(input_, 1);
  addRow->addWidget(addButton);
  column->addLayout(addRow);
  connect(addButton, &QPushButton::clicked, this, &AccessControlPage::add);
  unreadable_ = panel::tintedLabel({}, TextStyle::caption2, SystemColor::orange(), true);
  // The message quotes what the user typed; plain text keeps an entry with markup characters from
  // being rendered as rich text.
  unreadable_->setTextFormat(Qt::PlainText);
  unreadable_->setObjectName(QStringLiteral("allowlistUnreadable"));
  // Has to start hidden: rebuildRows() takes the label's visibility as the sign that a save was
  // refused.
  unreadable_->hide();
  column->addWidget(unreadable_);

  QPushButton* cancel = panel::button(L("取消"), TextStyle::body, QStringLiteral("cancel"));
  QPushButton* save = panel::button(L("保存"), TextStyle::body, QStringLiteral("save"));
  panel::makeDefault(save);
  column->addLayout(panel::trailingRow({cancel, save}));
  connect(cancel, &QPushButton::clicked, this, &PanelPart::closeRequested);
  connect(save, &QPushButton::clicked, this, &AccessControlPage::save);
  // The frame builds the page each time it opens it: the working copy starts as the saved
  // list, the add field empty.
  draft_ = state_.allowlist();
  input_->clear();
  unreadable_->hide();
  rebuildRows();
}

void AccessControlPage::add() {
  const QString entry = panel::trimmed(input_->text());
  if (!entry.isEmpty() && !draft_.contains(entry, Qt::CaseSensitive)) draft_.append(entry);
  input_->clear();
  rebuildRows();
}

void AccessControlPage::removeAt(int index) {
  if (index < 0 || index >= draft_.size()) return;
  draft_.removeAt(index);
  rebuildRows();
}

void AccessControlPage::save() {
  // An entry the host agent cannot read would be dropped there: the list would no longer
  // mean what the page shows.
  if (showUnreadable()) return;
  // Who may connect is the owner's decision.
  panel::guarded(services_, L("访问权限设置"), [self = QPointer<AccessControlPage>(this), list = draft_] {
    // The callback may run after the page was deleted; the pointer is then null and nothing is
    // stored. The list was copied when Save was pressed, so later edits do not reach it.
    if (!self) return;
    self->state_.saveAllowlist(list);
    emit self->closeRequested();
  });
}

void AccessControlPage::rebuildRows() {
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    // Taking an item out of the layout does not delete its widget. The deletion is deferred
    // because this can run inside the clicked signal of a button in that very row, which must
    // outlive its own handler.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (int i = 0; i < draft_.size(); ++i) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("allowlistRow%1").arg(i));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(draft_[i]);
    text->setTextFormat(Qt::PlainText);
    text->setFont(panel::monoFont(TextStyle::callout));
    text->setAccessibleName(draft_[i]);
    h->addWidget(text);
    h->addStretch(1);
    auto* remove = new QPushButton;
    remove->setObjectName(QStringLiteral("remove%1").arg(i));
    remove->setFlat(true);
    remove->setAutoDefault(false);
    remove->setIcon(SymbolIcon::icon(QStringLiteral("minus.circle"), kitTextColor(palette(), TextTone::secondary)));
    h->addWidget(remove);
    // The index is fixed when the row is built and holds only while draft_ is unchanged, so each
    // change must rebuild the rows: of three entries, removing 1 turns the old row 2 into row 1.
    connect(remove, &QPushButton::clicked, this, [this, i] { removeAt(i); });
    rowsLayout_->addWidget(row);
  }
  // One of the two is shown at a time: the rows, or the note that an empty list means no
  // restriction.
  rows_->setVisible(!draft_.isEmpty());
  empty_->setVisible(draft_.isEmpty());
  // Once shown, the message follows the edits.
  if (unreadable_->isVisibleTo(this)) showUnreadable();
}

bool AccessControlPage::showUnreadable() {
  const QStringList bad = AgentState::unreadableAllowlistEntries(draft_);
  unreadable_->setText(bad.isEmpty() ? QString()
                                     : Lf("以下条目无法识别，未保存：%@。请填写 IP 地址或 IPv4 网段（如 192.168.1.0/24）。",
                                          bad.join(QStringLiteral(", "))));
  unreadable_->setVisible(!bad.isEmpty());
  return !bad.isEmpty();
}
