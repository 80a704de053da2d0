/*
 * Edits a host's port forwarding rules in a window-modal sheet, one row of controls per rule. The
 * list is loaded when the sheet is shown, and each row writes the user's changes straight into it,
 * finding its rule by id at every edit. Adding or deleting changes the list and then rebuilds all
 * rows, while typing changes only the list. Saving filters out incomplete rules, hands the rest to
 * the store and closes; cancelling leaves the store as it was.
 */
#include "terminal/hosts/TunnelsSheet.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "terminal/hosts/CardWidgets.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// Ports are shown without grouping, 8080 rather than 8,080, and grouped input is refused when read
// back.
QLocale portLocale() {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return locale;
}

// Calls `set` only for text that parses as a whole number. After "80", typing "80x" leaves 80 in
// the rule. The range is not checked here: 70000 is stored and sorted out by keptRules() on save.
QLineEdit* portField(const QString& placeholder, const QString& name, qint64 value, int width,
                     std::function<void(qint64)> set) {
  auto* field = new QLineEdit(portLocale().toString(value));
  field->setObjectName(name);
  field->setPlaceholderText(placeholder);
  field->setAccessibleName(placeholder);
  field->setFixedWidth(width);
  // textEdited fires for the user's typing only, not for text set by code.
  QObject::connect(field, &QLineEdit::textEdited, field, [set = std::move(set)](const QString& t) {
    bool ok = false;
    qint64 v = portLocale().toLongLong(t.trimmed(), &ok);
    if (ok) set(v);
  });
  return field;
}

}  // namespace

// Takes a function that finds the rule instead of a reference, because adding or erasing rules can
// move the elements of the vector and leave a reference dangling. Each control calls it anew on
// every change.
TunnelRow::TunnelRow(std::function<TunnelRule&()> rule, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("TunnelRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* kind = new QComboBox;
  kind->setObjectName(QStringLiteral("kind"));
  kind->addItem(L("本地转发 -L"));
  kind->addItem(L("远程转发 -R"));
  kind->setFixedWidth(130);
  // Index 1 is remote and 0 is local, matching the order of the two items above; the handler below
  // maps back the same way.
  kind->setCurrentIndex(rule().kind == TunnelRule::Kind::remote ? 1 : 0);
  connect(kind, &QComboBox::activated, this,
          [rule](int i) { rule().kind = i == 1 ? TunnelRule::Kind::remote : TunnelRule::Kind::local; });
  row->addWidget(kind);
  row->addWidget(portField(L("监听端口"), QStringLiteral("bindPort"), rule().bindPort, 72,
                           [rule](qint64 v) { rule().bindPort = v; }));
  row->addWidget(new SymbolView(QStringLiteral("arrow.right"), 14, TextTone::secondary));
  auto* host = new QLineEdit(rule().host);
  host->setObjectName(QStringLiteral("host"));
  host->setPlaceholderText(L("目标主机"));
  host->setAccessibleName(L("目标主机"));
  host->setMinimumWidth(90);
  connect(host, &QLineEdit::textEdited, this, [rule](const QString& t) { rule().host = t; });
  row->addWidget(host, 1);
  row->addWidget(portField(L("端口"), QStringLiteral("hostPort"), rule().hostPort, 60,
                           [rule](qint64 v) { rule().hostPort = v; }));
  auto* remove = new QToolButton;
  remove->setObjectName(QStringLiteral("delete"));
  remove->setAutoRaise(true);
  remove->setIcon(SymbolIcon::icon(QStringLiteral("trash"), QColor(0xd0, 0x30, 0x30)));
  remove->setAccessibleName(QStringLiteral("trash"));
  // onDelete leads to a rebuild that retires this very row while the button's signal is still
  // running, so the row must outlive the call.
  connect(remove, &QToolButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });
  row->addWidget(remove);
}

TunnelsSheet::TunnelsSheet(SyncHost host, TunnelStore* store, QWidget* parent)
    : QDialog(parent), host_(std::move(host)), store_(store) {
  setObjectName(QStringLiteral("TunnelsSheet"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);
  setWindowTitle(title());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* titleLabel = kitLabel(title(), TextStyle::headline);
  titleLabel->setObjectName(QStringLiteral("title"));
  followLanguageChanges(this, [this, titleLabel] {
    setWindowTitle(title());
    titleLabel->setText(title());
    titleLabel->setAccessibleName(title());
  });
  column->addWidget(titleLabel);
  auto* note = new WrappingLabel(L("转发规则在每次连接该主机时随会话生效（本机保存，不参与云同步）。"), TextStyle::caption,
                                 TextTone::secondary);
  note->setObjectName(QStringLiteral("note"));
  column->addWidget(note);
  rowsBox_ = new QWidget;
  rows_ = new QVBoxLayout(rowsBox_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(12);
  column->addWidget(rowsBox_);
  auto* add = new QPushButton(SymbolIcon::icon(QStringLiteral("plus"), palette().color(QPalette::ButtonText)),
                              L("添加规则"));
  add->setObjectName(QStringLiteral("addRule"));
  add->setAccessibleName(add->text());
  // Push buttons in a dialog are auto-default, so without this Enter in a text field could add a
  // rule.
  add->setAutoDefault(false);
  connect(add, &QPushButton::clicked, this, &TunnelsSheet::addRule);
  column->addWidget(add, 0, Qt::AlignLeft);
  auto* footer = new QHBoxLayout;
  addSheetButtons(footer, this, [this] { save(); });
  column->addLayout(footer);
  // rules_ is still empty here, so this shows the placeholder until showEvent() loads the rules.
  rebuildRows();
}

QString TunnelsSheet::title() const { return L("端口转发") + QStringLiteral(" · ") + hostTitle(host_); }

// Each show event reads the rules from the store again and replaces the working list, dropping
// edits not yet saved. Without a store the list is empty.
void TunnelsSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  rules_ = store_ ? store_->rules(host_) : std::vector<TunnelRule>{};
  rebuildRows();
}

void TunnelsSheet::rebuildRows() {
  // takeAt() hands the layout item to the caller, and deleting that item does not delete its
  // widget, so the two are disposed of separately.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (item->widget()) retireWidget(item->widget());
    delete item;
  }
  if (rules_.empty()) {
    auto* empty = kitLabel(L("还没有转发规则。"), TextStyle::body, TextTone::secondary);
    empty->setObjectName(QStringLiteral("empty"));
    empty->setAlignment(Qt::AlignCenter);
    empty->setContentsMargins(0, 20, 0, 20);
    rows_->addWidget(empty);
    return;
  }
  for (const auto& r : rules_) {
    const SyncUuid id = r.id;
    // Looks the rule up by id on each call. If it is no longer in rules_, the row gets a shared
    // spare object outside the list, so a late edit has somewhere to go and is never saved.
    auto find = [this, id]() -> TunnelRule& {
      for (auto& x : rules_)
        if (x.id == id) return x;
      static TunnelRule gone;
      return gone;
    };
    rows_->addWidget(new TunnelRow(find, [this, id] { deleteRule(id); }));
  }
}

// The new rule joins the working list as it is by default and is stored only if it is complete by
// the time of saving.
void TunnelsSheet::addRule() {
  rules_.push_back(TunnelRule{});
  rebuildRows();
}

void TunnelsSheet::deleteRule(const SyncUuid& id) {
  std::erase_if(rules_, [&](const TunnelRule& r) { return r.id == id; });
  rebuildRows();
}

// Drops incomplete rules without a message and keeps the order of the others. A port of 65535
// passes; 0 or 65536 on either side drops the rule. The host is stored as typed, not trimmed.
std::vector<TunnelRule> TunnelsSheet::keptRules(const std::vector<TunnelRule>& rules) {
  std::vector<TunnelRule> kept;
  for (const auto& r : rules) {
    const bool portsOk = r.bindPort >= 1 && r.bindPort <= kMaxPort && r.hostPort >= 1 && r.hostPort <= kMaxPort;
    if (portsOk && !blankOfSpacesAndTabs(r.host)) kept.push_back(r);
  }
  return kept;
}

void TunnelsSheet::save() {
  // store_ is a QPointer, null when none was given or the store has since been destroyed. Then
  // nothing is written, but the sheet still closes.
  if (store_) store_->setRules(keptRules(rules_), host_);
  accept();
}

// Does not block. The sheet deletes itself on closing, so the returned pointer is valid only until
// then.
TunnelsSheet* TunnelsSheet::openOver(QWidget* parent, const SyncHost& host, TunnelStore* store) {
  auto* sheet = new TunnelsSheet(host, store, parent);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
  return sheet;
}
