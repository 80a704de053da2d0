#include "mainwindow/MainWindowView.hpp"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "panel/ContentView.hpp"
#include "mainwindow/AboutPane.hpp"
#include "mainwindow/AccountPane.hpp"
#include "ui/CentredColumn.hpp"
#include "ui/Localization.hpp"
#include "mainwindow/Sidebar.hpp"
#include "ui/kit/Discard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// The host page's scroll area: no scroll bar on either axis, whether or not the page is
// taller than the column; the wheel still scrolls it.
QScrollArea* scrollerHidden(QWidget* content) {
  auto* scroll = fittingScrollArea();
  scroll->setObjectName(QStringLiteral("homeScroll"));
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(content);
  content->setAutoFillBackground(false);
  return scroll;
}

// The placeholder of a selected tab that is gone: "连接已结束" under the "terminal" symbol.
QWidget* connectionEnded() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("connectionEnded"));
  auto* column = new QVBoxLayout(w);
  column->addStretch(1);
  column->addWidget(new SymbolView(QStringLiteral("terminal"), 44, TextTone::secondary), 0, Qt::AlignHCenter);
  column->addSpacing(8);
  QLabel* title = kitLabel(L("连接已结束"), TextStyle::title3);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return w;
}

// Gives a new split's two panes half of its width (or height) each, once it first has a
// size; the panes' own size hints would share it unevenly. The user's drags are kept.
class HalvesOnFirstLayout final : public QObject {
 public:
  explicit HalvesOnFirstLayout(QSplitter* splitter) : QObject(splitter), splitter_(splitter) {
    splitter->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == splitter_ && event->type() == QEvent::Resize && splitter_->count() == 2) {
      const int length = splitter_->orientation() == Qt::Horizontal ? splitter_->width() : splitter_->height();
      if (length > 0) {
        splitter_->setSizes({length / 2, length - length / 2});
        splitter_->removeEventFilter(this);
        deleteLater();
      }
    }
    return false;
  }

 private:
  QSplitter* splitter_;
};

}  // namespace

MainWindowView::MainWindowView(AgentState& state, MainWindowServices services, QWidget* parent)
    : QWidget(parent),
      state_(state),
      services_(std::move(services)),
      model_(state.terminalRegistry()),
      splitter_(new QSplitter(Qt::Horizontal)),
      detail_(new QStackedWidget),
      terminalPage_(new QWidget),
      terminalLayout_(new QVBoxLayout(terminalPage_)),
      parking_(new QWidget(this)) {
  setObjectName(QStringLiteral("MainWindowView"));
  setMinimumSize(kMinimumSize);
  parking_->hide();
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(splitter_);
  splitter_->setObjectName(QStringLiteral("splitter"));
  splitter_->setChildrenCollapsible(false);

  sidebar_ = new Sidebar(state_, model_, bool(state_.remotesViewFactory()));
  sidebar_->setMinimumWidth(kSidebarMin);
  sidebar_->setMaximumWidth(kSidebarMax);
  splitter_->addWidget(sidebar_);
  detail_->setObjectName(QStringLiteral("detail"));
  splitter_->addWidget(detail_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kSidebarIdeal, kMinimumSize.width() - kSidebarIdeal});

  auto* hostPage = new ContentView(PanelVariant::window, state_, services_.panel);
  home_ = scrollerHidden(hostPage);
  detail_->addWidget(home_);
  connect(&model_, &SplitModel::homeRequested, this, [this, hostPage] {
    hostPage->setPage(std::nullopt);
    home_->verticalScrollBar()->setValue(0);
  });
  ended_ = connectionEnded();
  detail_->addWidget(ended_);
  terminalPage_->setObjectName(QStringLiteral("terminalPage"));
  terminalLayout_->setContentsMargins(0, 0, 0, 0);
  detail_->addWidget(terminalPage_);

  TerminalRegistry& tabs = model_.tabs();
  connect(&model_, &SplitModel::selectionChanged, this, &MainWindowView::showSelection);
  connect(&model_, &SplitModel::splitsChanged, this, &MainWindowView::showSelection);
  connect(&model_, &SplitModel::showingNewSSHChanged, this, &MainWindowView::presentSheet);
  connect(&tabs, &TerminalRegistry::terminalsChanged, this, [this] {
    dropGoneTabs();
    showSelection();
  });
  showSelection();
}

MainWindowView::~MainWindowView() = default;

void MainWindowView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // The parts that show texts of their own are built again in the new language (the
  // host page and the terminal details follow the change themselves).
  const QList<int> sizes = splitter_->sizes();
  Sidebar* old = sidebar_;
  sidebar_ = new Sidebar(state_, model_, bool(state_.remotesViewFactory()));
  sidebar_->setMinimumWidth(kSidebarMin);
  sidebar_->setMaximumWidth(kSidebarMax);
  splitter_->replaceWidget(0, sidebar_);
  splitter_->setSizes(sizes);
  discardWidget(old);

  const bool endedShown = detail_->currentWidget() == ended_;
  detail_->removeWidget(ended_);
  discardWidget(ended_);
  ended_ = connectionEnded();
  detail_->addWidget(ended_);
  if (endedShown) detail_->setCurrentWidget(ended_);

  if (remotes_) {
    const bool shown = detail_->currentWidget() == remotes_;
    detail_->removeWidget(remotes_);
    discardWidget(remotes_);
    remotes_ = nullptr;
    if (shown) detail_->setCurrentWidget(home_);  // until showSelection builds it again
  }
  if (pane_) {
    detail_->removeWidget(pane_);
    discardWidget(pane_);
    pane_ = nullptr;
  }
  showSelection();
}

void MainWindowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window opened again (not restored from its minimised state) on the host page: at
  // its top too.
  if (!event->spontaneous() && detail_->currentWidget() == home_) home_->verticalScrollBar()->setValue(0);
}

QWidget* MainWindowView::currentDetail() const {
  QWidget* page = detail_->currentWidget();
  if (page == terminalPage_) return mounted_.data();
  return page;
}

void MainWindowView::showSelection() {
  const SidebarItem selection = model_.selection();
  // The account and about panes start afresh each time they are selected.
  const bool keepPane = pane_ && ((selection.kind == SidebarItem::Kind::account && qobject_cast<AccountPane*>(pane_)) ||
                                  (selection.kind == SidebarItem::Kind::about && qobject_cast<AboutPane*>(pane_)));
  if (pane_ && !keepPane) {
    detail_->removeWidget(pane_);
    pane_->deleteLater();
    pane_ = nullptr;
  }
  switch (selection.kind) {
    case SidebarItem::Kind::home:
      // Come back to, the host page opens at its top (its service switch), which a small
      // screen would otherwise leave out of view.
      if (detail_->currentWidget() != home_) home_->verticalScrollBar()->setValue(0);
      detail_->setCurrentWidget(home_);
      break;
    case SidebarItem::Kind::remotes:
      if (!remotes_) {
        const auto& factory = state_.remotesViewFactory();
        remotes_ = factory ? factory(nullptr) : nullptr;
        if (!remotes_) remotes_ = new QWidget;
        remotes_->setAccessibleName(L("控制其他电脑"));
        detail_->addWidget(remotes_);
      }
      detail_->setCurrentWidget(remotes_);
      break;
    case SidebarItem::Kind::account:
      if (!pane_) {
        pane_ = new AccountPane(state_, [this](const SyncHost& host) { model_.openTerminal(host, nullptr); });
        detail_->addWidget(pane_);
      }
      detail_->setCurrentWidget(pane_);
      break;
    case SidebarItem::Kind::about:
      if (!pane_) {
        pane_ = new AboutPane(services_.panel, &state_);
        detail_->addWidget(pane_);
      }
      detail_->setCurrentWidget(pane_);
      break;
    case SidebarItem::Kind::sshSession: showTerminal(selection.id); break;
  }
}

void MainWindowView::showTerminal(const QUuid& id) {
  const DetailLayout layout = model_.terminalDetail(id);
  if (layout.kind == DetailLayout::Kind::ended) {
    detail_->setCurrentWidget(ended_);
    return;
  }
  QWidget* first = primaryDetail(layout.primary);
  if (!first) {
    detail_->setCurrentWidget(ended_);
    return;
  }
  if (layout.kind == DetailLayout::Kind::single) {
    mountTerminal(first);
  } else {
    QWidget* second = secondDetail(layout.primary, layout.partner);
    SplitView& view = splits_[layout.primary];
    if (!view.splitter || view.partner != layout.partner || view.vertical != layout.vertical) {
      if (view.splitter) {
        // The old pairing's panes go back to the parking; the container goes.
        for (int i = view.splitter->count() - 1; i >= 0; --i) park(view.splitter->widget(i));
        if (mounted_ == view.splitter) mounted_ = nullptr;
        view.splitter->deleteLater();
      }
      view.splitter = new QSplitter(layout.vertical ? Qt::Vertical : Qt::Horizontal, parking_);
      view.splitter->setObjectName(QStringLiteral("SplitContainer"));
      view.splitter->setChildrenCollapsible(false);
      new HalvesOnFirstLayout(view.splitter);
      view.partner = layout.partner;
      view.vertical = layout.vertical;
    }
    if (view.splitter->indexOf(first) != 0) view.splitter->insertWidget(0, first);
    if (second && view.splitter->indexOf(second) != 1) view.splitter->insertWidget(1, second);
    first->show();
    if (second) second->show();
    mountTerminal(view.splitter);
  }
  detail_->setCurrentWidget(terminalPage_);
  // The selected tab takes the keyboard: typing goes to its terminal at once (a pane of
  // the shown split that has it keeps it).
  QWidget* focused = QApplication::focusWidget();
  if (!focused || !mounted_ || !mounted_->isAncestorOf(focused)) first->setFocus(Qt::OtherFocusReason);
}

QWidget* MainWindowView::primaryDetail(const QUuid& id) {
  auto& slot = primaries_[id];
  if (!slot) {
    slot = model_.tabs().createDetail(
        id, [this, id] { model_.closeTerminal(id); },
        [this, id](bool vertical) { model_.beginSplit(id, vertical); }, parking_);
    if (slot) slot->setProperty("tabId", id);
  }
  return slot.data();
}

QWidget* MainWindowView::secondDetail(const QUuid& primary, const QUuid& partner) {
  auto& slot = seconds_[{primary, partner}];
  if (!slot) {
    slot = model_.tabs().createDetail(partner, [this, primary] { model_.closePartner(primary); }, {}, parking_);
    if (slot) slot->setProperty("tabId", partner);
  }
  return slot.data();
}

void MainWindowView::park(QWidget* widget) {
  if (!widget || widget->parentWidget() == parking_) return;
  widget->hide();
  widget->setParent(parking_);
}

void MainWindowView::mountTerminal(QWidget* content) {
  if (mounted_ == content) {
    content->show();
    return;
  }
  // The widget on screen goes to the parking unless the new content has taken it in (a
  // single pane that becomes the first pane of a split).
  if (mounted_ && mounted_->parentWidget() == terminalPage_) {
    terminalLayout_->removeWidget(mounted_);
    park(mounted_);
  }
  terminalLayout_->addWidget(content);
  content->show();
  mounted_ = content;
}

void MainWindowView::dropGoneTabs() {
  TerminalRegistry& tabs = model_.tabs();
  auto drop = [this](QWidget* w) {
    if (!w) return;
    if (mounted_ == w) {
      terminalLayout_->removeWidget(w);
      mounted_ = nullptr;
    }
    park(w);
    // Later: the close that got us here may still be running inside this widget.
    w->deleteLater();
  };
  for (auto it = primaries_.begin(); it != primaries_.end();) {
    if (tabs.find(it->first)) {
      ++it;
      continue;
    }
    drop(it->second);
    it = primaries_.erase(it);
  }
  for (auto it = seconds_.begin(); it != seconds_.end();) {
    if (tabs.find(it->first.first) && tabs.find(it->first.second)) {
      ++it;
      continue;
    }
    drop(it->second);
    it = seconds_.erase(it);
  }
  for (auto it = splits_.begin(); it != splits_.end();) {
    if (tabs.find(it->first) && tabs.find(it->second.partner) && it->second.splitter) {
      ++it;
      continue;
    }
    if (QSplitter* s = it->second.splitter) {
      for (int i = s->count() - 1; i >= 0; --i) park(s->widget(i));
      drop(s);
    }
    it = splits_.erase(it);
  }
}

void MainWindowView::presentSheet() {
  if (!model_.showingNewSSH() || sheet_) return;
  QDialog* sheet = model_.tabs().createNewConnectionSheet(
      window(), [this](const SyncHost& host, const Script* script) { model_.openTerminal(host, script); });
  if (!sheet) {
    model_.setShowingNewSSH(false);
    return;
  }
  sheet_ = sheet;
  sheet->setWindowModality(Qt::WindowModal);
  connect(sheet, &QDialog::finished, this, [this] { model_.setShowingNewSSH(false); });
  connect(sheet, &QObject::destroyed, this, [this] { model_.setShowingNewSSH(false); });
  sheet->open();
}
