/*
 * Builds the main window's navigation column and turns clicks in it into SplitModel calls. A click
 * does not highlight anything itself: the model's selectionChanged signal leads to
 * refreshSelection(), which marks the rows and foot buttons. Terminal rows are keyed by tab id and
 * reused when the registry's list changes, remote session rows are thrown away and rebuilt, and
 * the account texts follow AgentState. The constructor creates the widgets, connects the signals
 * and then runs each update once, so the first display comes from the same code as later ones.
 */
#include "mainwindow/Sidebar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

constexpr int kRowHeight = 28;
constexpr int kRowSymbol = 16;
constexpr qreal kRowRadius = 6;
constexpr qreal kRowSelectedOpacity = 0.2;

QColor withAlpha(QColor c, qreal alpha) {
  c.setAlphaF(alpha);
  return c;
}

// A plain button row of the terminal section ("新建连接", "本地终端").
QToolButton* sidebarButton(const QString& symbol, const QString& text, const QString& objectName) {
  auto* b = new QToolButton;
  b->setObjectName(objectName);
  b->setAutoRaise(true);
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setIcon(SymbolIcon::icon(symbol, kitTextColor(b->palette(), TextTone::primary)));
  b->setIconSize(QSize(kRowSymbol, kRowSymbol));
  b->setText(text);
  b->setAccessibleName(text);
  b->setFont(kitFont(TextStyle::body));
  b->setMinimumHeight(kRowHeight);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QLabel* sectionHeader(const QString& text) {
  QLabel* l = kitLabel(text, TextStyle::caption, TextTone::secondary);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  l->setContentsMargins(8, 10, 0, 2);
  return l;
}

QToolButton* closeConnectionButton() {
  auto* b = new QToolButton;
  b->setObjectName(QStringLiteral("closeButton"));
  b->setAutoRaise(true);
  b->setIcon(SymbolIcon::icon(QStringLiteral("xmark.circle.fill"), kitTextColor(b->palette(), TextTone::tertiary)));
  b->setIconSize(QSize(14, 14));
  b->setToolTip(L("关闭连接"));
  b->setAccessibleName(L("关闭连接"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

// ---- SidebarRow ----

SidebarRow::SidebarRow(const QString& symbol, const QString& title, QWidget* parent)
    : QWidget(parent), title_(new ElidedLabel(title, TextStyle::body)) {
  setAccessibleName(title);
  setMinimumHeight(kRowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 0, 6, 0);
  row->setSpacing(8);
  row->addWidget(new SymbolView(symbol, kRowSymbol, Glass::accent()));
  // The stretch gives the title all the spare width, so a widget appended later through
  // rowLayout(), such as the close button of a TerminalRow, ends up at the right edge.
  row->addWidget(title_, 1);
}

// The cast holds because the constructor installs a QHBoxLayout; giving a row another kind of
// layout would break it.
QHBoxLayout* SidebarRow::rowLayout() const { return static_cast<QHBoxLayout*>(layout()); }

void SidebarRow::setTitle(const QString& title) {
  if (title_->text() == title) return;
  title_->setText(title);
  setAccessibleName(title);
}

QString SidebarRow::title() const { return title_->text(); }

void SidebarRow::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void SidebarRow::paintEvent(QPaintEvent*) {
  if (!selected_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The highlight is inset from the row's edges: a row of 200 by 28 gets a fill of 196 by 26
  // starting at (2, 1). The symbol and title are child widgets and paint over it.
  p.fillPath(Glass::continuousRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), kRowRadius),
             withAlpha(Glass::accent(), kRowSelectedOpacity));
}

void SidebarRow::mousePressEvent(QMouseEvent* event) {
  // The row acts on the press, not on the release. The base handler still runs after the connected
  // slots, so a slot must not delete the row directly; syncTerminalRows() uses deleteLater() for
  // this.
  if (event->button() == Qt::LeftButton && isEnabled()) emit clicked();
  QWidget::mousePressEvent(event);
}

// ---- TerminalRow ----

TerminalRow::TerminalRow(TerminalTab& tab, QWidget* parent)
    : SidebarRow(QStringLiteral("terminal"), tab.title(), parent), id_(tab.id()), close_(closeConnectionButton()) {
  setObjectName(QStringLiteral("terminalRow"));
  rowLayout()->addWidget(close_);
  connect(close_, &QToolButton::clicked, this, [this] { emit closeRequested(id_); });
  // The title follows the tab; only this row repaints.
  QPointer<TerminalTab> source(&tab);
  // Either side may go first. With this row as the context the connection ends when the row is
  // destroyed, and the guarded pointer reads null once the tab is.
  connect(&tab, &TerminalTab::changed, this, [this, source] {
    if (source) setTitle(source->title());
  });
}

// ---- RemoteSessionRow ----

namespace {

// A button drawn only by its children (a plain-style button with a composed label).
class PlainRowButton final : public QAbstractButton {
 public:
  PlainRowButton() {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // The hint comes from the layout that the owner installs on the button; 100 by 28 stands in
  // until there is one.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, kRowHeight); }

 protected:
  // QAbstractButton leaves paintEvent() pure virtual, so it has to be defined even though the
  // child labels supply the whole picture.
  void paintEvent(QPaintEvent*) override {}
};


}  // namespace

RemoteSessionRow::RemoteSessionRow(const QString& title, const QString& subtitle, std::function<void()> focus,
                                   std::function<void()> close, QWidget* parent)
    : QWidget(parent), focus_(new PlainRowButton), close_(closeConnectionButton()) {
  setObjectName(QStringLiteral("remoteRow"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 2, 6, 2);
  row->setSpacing(8);
  focus_->setObjectName(QStringLiteral("focusButton"));
  focus_->setAccessibleName(title);
  // Constructing the layout on the button installs it there, which is what
  // PlainRowButton::sizeHint() reads.
  auto* label = new QHBoxLayout(focus_);
  label->setContentsMargins(0, 0, 0, 0);
  label->setSpacing(8);
  label->addWidget(new SymbolView(QStringLiteral("display"), kRowSymbol, Glass::accent()));
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  lines->addWidget(new ElidedLabel(title, TextStyle::body));
  // Without a subtitle no second label is made, so the row is only one text line high.
  if (!subtitle.isEmpty()) lines->addWidget(new ElidedLabel(subtitle, TextStyle::caption2, TextTone::secondary));
  label->addLayout(lines, 1);
  row->addWidget(focus_, 1);
  row->addWidget(close_);
  // Copies of the actions: calling one may change the registry's list.
  connect(focus_, &QAbstractButton::clicked, this, [focus = std::move(focus)] {
    // An empty action makes the click do nothing; calling an empty std::function would throw.
    if (focus) focus();
  });
  connect(close_, &QToolButton::clicked, this, [close = std::move(close)] {
    if (close) close();
  });
}

// ---- FootButton ----

FootButton::FootButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FootButton::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

// Like the row button, it takes its size from a layout added by its creator, here the Sidebar
// constructor, and uses 200 by 40 before that.
QSize FootButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(200, 40); }

void FootButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The bar material under both buttons, and the accent over it while selected.
  p.fillRect(rect(), Glass::regularMaterial(palette()));
  if (selected_) p.fillRect(rect(), withAlpha(Glass::accent(), kSelectedOpacity));
}

namespace {

// "chevron.right" in the caption-2 size and the tertiary tone.
SymbolView* chevron() { return new SymbolView(QStringLiteral("chevron.right"), 10, TextTone::tertiary); }

}  // namespace

// ---- Sidebar ----

Sidebar::Sidebar(AgentState& state, SplitModel& model, bool remotesAvailable, QWidget* parent)
    : QWidget(parent), state_(state), model_(model), remotesAvailable_(remotesAvailable) {
  setObjectName(QStringLiteral("sidebar"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("sidebarList"));
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(6, 8, 6, 8);
  column->setSpacing(1);

  home_ = new SidebarRow(QStringLiteral("house"), L("主页"));
  home_->setObjectName(QStringLiteral("home"));
  column->addWidget(home_);
  connect(home_, &SidebarRow::clicked, this, [this] { model_.goHome(); });

  column->addWidget(sectionHeader(L("远程桌面")));
  remotes_ = new SidebarRow(QStringLiteral("display.2"), L("控制其他电脑"));
  remotes_->setObjectName(QStringLiteral("remotes"));
  // Set once from the constructor argument. Unlike the two terminal buttons, this row has no
  // signal that updates it, so a change in availability shows only in a newly built sidebar.
  remotes_->setEnabled(remotesAvailable_);
  column->addWidget(remotes_);
  connect(remotes_, &SidebarRow::clicked, this, [this] { model_.select(SidebarItem::remotes()); });
  // A nested layout keeps the session rows apart from the header and the fixed row above, so
  // syncRemoteRows() can empty it completely without touching them.
  remoteRows_ = new QVBoxLayout;
  remoteRows_->setContentsMargins(0, 0, 0, 0);
  remoteRows_->setSpacing(1);
  column->addLayout(remoteRows_);

  column->addWidget(sectionHeader(L("终端")));
  auto* newConnection = sidebarButton(QStringLiteral("plus.circle"), L("新建连接"), QStringLiteral("newConnection"));
  auto* localTerminal = sidebarButton(QStringLiteral("apple.terminal"), L("本地终端"), QStringLiteral("localTerminal"));
  newConnection_ = newConnection;
  localTerminal_ = localTerminal;
  column->addWidget(newConnection);
  column->addWidget(localTerminal);
  // Only raises a flag in the model; MainWindowView reacts to showingNewSSHChanged and opens the
  // sheet.
  connect(newConnection, &QToolButton::clicked, this, [this] { model_.setShowingNewSSH(true); });
  connect(localTerminal, &QToolButton::clicked, this, [this] { model_.openLocal(); });
  // Holds nothing but terminal rows, so a row's index in this layout equals its tab's index in the
  // registry's list. syncTerminalRows() depends on that.
  terminalRows_ = new QVBoxLayout;
  terminalRows_->setContentsMargins(0, 0, 0, 0);
  terminalRows_->setSpacing(1);
  column->addLayout(terminalRows_);
  // Takes the leftover height, which keeps the rows together at the top when the list is short.
  column->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("sidebarScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The list follows the viewport's width, so with the horizontal bar off a narrow sidebar
  // squeezes the rows instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(list);
  scroll->viewport()->setAutoFillBackground(false);
  list->setAutoFillBackground(false);
  // Only the list stretches and scrolls; the two foot buttons added after it stay in view below.
  root->addWidget(scroll, 1);

  // The foot: account, then about.
  account_ = new FootButton;
  account_->setObjectName(QStringLiteral("accountButton"));
  auto* accountRow = new QHBoxLayout(account_);
  accountRow->setContentsMargins(12, 10, 12, 10);
  accountRow->setSpacing(10);
  // Both symbols sit in the row and refreshAccount() shows exactly one of them; a hidden widget
  // takes no room in a layout.
  accountSignedIn_ = new SymbolView(QStringLiteral("person.crop.circle.fill"), 20, Glass::accent());
  accountSignedOut_ = new SymbolView(QStringLiteral("person.crop.circle"), 20, TextTone::secondary);
  accountRow->addWidget(accountSignedIn_);
  accountRow->addWidget(accountSignedOut_);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  accountTitle_ = kitLabel(QString(), TextStyle::callout);
  QFont medium = accountTitle_->font();
  medium.setWeight(QFont::Medium);
  accountTitle_->setFont(medium);
  accountTitle_->setObjectName(QStringLiteral("accountTitle"));
  accountSubtitle_ = kitLabel(QString(), TextStyle::caption2, TextTone::secondary);
  accountSubtitle_->setObjectName(QStringLiteral("accountSubtitle"));
  lines->addWidget(accountTitle_);
  lines->addWidget(accountSubtitle_);
  accountRow->addLayout(lines);
  accountRow->addStretch(1);
  accountRow->addWidget(chevron());
  root->addWidget(account_);
  connect(account_, &QAbstractButton::clicked, this, [this] { model_.select(SidebarItem::account()); });

  about_ = new FootButton;
  about_->setObjectName(QStringLiteral("aboutButton"));
  about_->setAccessibleName(L("关于"));
  auto* aboutRow = new QHBoxLayout(about_);
  aboutRow->setContentsMargins(12, 8, 12, 8);
  aboutRow->setSpacing(10);
  aboutRow->addWidget(new SymbolView(QStringLiteral("info.circle"), 16, TextTone::secondary));
  aboutRow->addWidget(kitLabel(L("关于"), TextStyle::callout));
  aboutRow->addStretch(1);
  aboutRow->addWidget(chevron());
  root->addWidget(about_);
  connect(about_, &QAbstractButton::clicked, this, [this] { model_.select(SidebarItem::about()); });

  TerminalRegistry& tabs = model_.tabs();
  connect(&tabs, &TerminalRegistry::terminalsChanged, this, &Sidebar::syncTerminalRows);
  connect(&tabs, &TerminalRegistry::availableChanged, this, &Sidebar::refreshAvailability);
  connect(&model_, &SplitModel::selectionChanged, this, &Sidebar::refreshSelection);
  connect(&state_, &AgentState::changed, this, &Sidebar::refreshAccount);
  connect(&state_.sessions(), &SessionRegistry::remotesChanged, this, &Sidebar::syncRemoteRows);
  // The signals report later changes only, so the current state is pulled in here.
  // refreshSelection() runs last because it marks the rows that syncTerminalRows() creates.
  syncRemoteRows();
  syncTerminalRows();
  refreshAvailability();
  refreshAccount();
  refreshSelection();
}

// Gives null for an id without a row, and also when the row's widget has been destroyed, since the
// map holds guarded pointers.
TerminalRow* Sidebar::terminalRow(const QUuid& id) const {
  const auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second.data();
}

// Matches the rows to the registry's list with as few changes as it can. If tabs A, B, C become C,
// A, D, the rows of C and A are reused, D gets a new one and B's is dropped; the layout, now A, C,
// then has C moved to index 0, finds A already at 1 and inserts D at 2.
void Sidebar::syncTerminalRows() {
  const auto& tabs = model_.tabs().terminals();
  // Rows of tabs that are gone leave; new tabs get a row; the order is the list's.
  std::map<QUuid, QPointer<TerminalRow>> kept;
  for (const auto& tab : tabs) {
    const auto it = rows_.find(tab->id());
    if (it != rows_.end() && it->second) {
      kept.emplace(tab->id(), it->second);
      // Reused rows leave the old map, so whatever remains in it after this loop belongs to tabs
      // that are gone.
      rows_.erase(it);
      continue;
    }
    auto* row = new TerminalRow(*tab);
    // The slot captures the id and not the tab, so it holds no reference to an object the registry
    // may destroy.
    connect(row, &SidebarRow::clicked, this, [this, id = tab->id()] { model_.select(SidebarItem::session(id)); });
    connect(row, &TerminalRow::closeRequested, this, [this](const QUuid& id) { model_.closeFromSidebar(id); });
    kept.emplace(tab->id(), row);
  }
  for (auto& [id, row] : rows_) {
    if (!row) continue;
    terminalRows_->removeWidget(row);
    row->hide();
    // Deletion waits for the event loop, because a click on this row's own close button may have
    // led here and still be running. Hiding it first takes it off the screen at once.
    row->deleteLater();
  }
  rows_ = std::move(kept);
  for (size_t i = 0; i < tabs.size(); ++i) {
    // The first loop stored a row for every listed tab, so this lookup does not insert an empty
    // entry.
    TerminalRow* row = rows_[tabs[i]->id()];
    // A new row has index -1 and is inserted; a row already in its place is left alone.
    if (terminalRows_->indexOf(row) != int(i)) {
      terminalRows_->removeWidget(row);
      terminalRows_->insertWidget(int(i), row);
    }
    // A new row starts unselected, and its tab may have been selected before the row existed, so
    // the mark is set here too.
    row->setSelected(model_.selection().isSession(tabs[i]->id()));
  }
}

// Read from the layout and so in display order. Rows waiting for deletion are not included, as
// syncRemoteRows() has already taken them out.
QList<RemoteSessionRow*> Sidebar::remoteRows() const {
  QList<RemoteSessionRow*> out;
  for (int i = 0; i < remoteRows_->count(); ++i)
    if (auto* row = qobject_cast<RemoteSessionRow*>(remoteRows_->itemAt(i)->widget())) out << row;
  return out;
}

void Sidebar::syncRemoteRows() {
  // takeAt() returns null once the layout is empty, which ends the loop. It hands over the item
  // but not the widget, so the two are disposed of separately.
  while (QLayoutItem* item = remoteRows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deferred because an entry's focus or close action, called from a button inside this row,
      // can change the list and bring control back here.
      w->deleteLater();
    }
    delete item;
  }
  for (const SessionRegistry::Entry& entry : state_.sessions().remotes()) {
    auto* row = new RemoteSessionRow(entry.title, entry.subtitle, entry.focus, entry.close);
    remoteRows_->addWidget(row);
    row->show();
  }
}

// Visits every row and button and relies on setSelected() to ignore those that keep their state,
// so only the changed ones repaint. A selected session without a row leaves nothing highlighted in
// the terminal list.
void Sidebar::refreshSelection() {
  const SidebarItem& s = model_.selection();
  home_->setSelected(s.kind == SidebarItem::Kind::home);
  remotes_->setSelected(s.kind == SidebarItem::Kind::remotes);
  for (auto& [id, row] : rows_)
    if (row) row->setSelected(s.isSession(id));
  account_->setSelected(s.kind == SidebarItem::Kind::account);
  about_->setSelected(s.kind == SidebarItem::Kind::about);
}

// Governs only the two buttons that open terminals; the rows of existing tabs are not touched.
void Sidebar::refreshAvailability() {
  const bool terminals = model_.tabs().available();
  newConnection_->setEnabled(terminals);
  localTerminal_->setEnabled(terminals);
}

QString Sidebar::accountTitle() const { return accountTitle_->text(); }
QString Sidebar::accountSubtitle() const { return accountSubtitle_->text(); }

// Signed out, the title is "未登录" even if a user name is still present. Signed in, it is the user
// name, or "账号" while there is none; the name is dereferenced only after that check.
void Sidebar::refreshAccount() {
  const bool in = state_.cloudLoggedIn();
  accountSignedIn_->setVisible(in);
  accountSignedOut_->setVisible(!in);
  QString title;
  if (!in) title = L("未登录");
  else if (state_.cloudUsername()) title = *state_.cloudUsername();
  else title = L("账号");
  const QString subtitle = in ? L("账号 · 主机 · 脚本") : L("登录以同步主机与脚本");
  // AgentState::changed is not specific to the account, so the label and its accessible name are
  // rewritten only when the text differs.
  if (accountTitle_->text() != title) {
    accountTitle_->setText(title);
    accountTitle_->setAccessibleName(title);
  }
  if (accountSubtitle_->text() != subtitle) {
    accountSubtitle_->setText(subtitle);
    accountSubtitle_->setAccessibleName(subtitle);
  }
  // The foot button has no text of its own, so assistive tools get the title from here.
  account_->setAccessibleName(title);
}
