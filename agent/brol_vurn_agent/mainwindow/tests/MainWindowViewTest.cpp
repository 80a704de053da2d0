// The main window's content offscreen: the sidebar's rows and buttons, the detail column
// with kept terminal details and split panes, the sheet, the layout bounds and the texts.
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <functional>

#include "CloudTestRig.hpp"
#include "WindowTestRig.hpp"
#include "panel/AccessControlPage.hpp"
#include "panel/CloudflareConfigPage.hpp"
#include "panel/RelayConfigPage.hpp"
#include "panel/SecretField.hpp"
#include "panel/ContentView.hpp"
#include "mainwindow/AccountPane.hpp"
#include "mainwindow/MainWindowController.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "mainwindow/Sidebar.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"

using namespace panel_test;
using namespace window_test;

namespace {

// Just the panel part comes from the rig; whatever else the struct holds keeps its default. The
// rig has to outlive the view built with these services.
MainWindowServices windowServices(PanelRig& r) {
  MainWindowServices s;
  s.panel = r.services();
  return s;
}

// Null when the detail column holds something other than a FakeDetail, for example the home scroll
// area or the splitter of a split tab, so a null result also tells that the tab is not shown
// alone.
FakeDetail* shownDetail(MainWindowView& view) { return dynamic_cast<FakeDetail*>(view.currentDetail()); }

// The view of the rig's state, shown at the window's minimum size.
std::unique_ptr<MainWindowView> shownAtMinimum(WindowRig& r) {
  // r.make() creates the state that the view works on, so the rig has to outlive the returned
  // view.
  auto view = std::make_unique<MainWindowView>(r.make(), windowServices(r.panel));
  // The width is the window's minimum, but the height is a fixed 580: the scrolling tests need a
  // viewport lower than the host page, or there would be nothing to scroll.
  view->resize(MainWindowView::kMinimumSize.width(), 580);
  view->show();
  QApplication::processEvents();
  return view;
}

// The real window controller with the view as its content, shown once.
struct ShownWindow {
  // A reference, because the provider lambda reads rig.panel whenever the controller asks for a
  // view.
  WindowRig& rig;
  // Initialised from *r.panel.state, so a test calls r.make() before it builds a ShownWindow.
  MainWindowController controller;
  // Not owned here: it is looked up among the window's children after show() and stays null if the
  // window has no such child.
  MainWindowView* view = nullptr;
  explicit ShownWindow(WindowRig& r) : rig(r), controller(*r.panel.state, r.panel.rig->defaults) {
    // The provider is static, shared by all controllers, and has to be in place before show(),
    // since the view is looked up in the window right after it.
    MainWindowController::setViewProvider(
        [this](AgentState& st) -> QWidget* { return new MainWindowView(st, windowServices(rig.panel)); });
    controller.show();
    view = controller.window()->findChild<MainWindowView*>();
    QApplication::processEvents();
  }
  // The provider captures this object. Clearing it keeps a controller in a later test from calling
  // a lambda whose rig is gone.
  ~ShownWindow() { MainWindowController::setViewProvider({}); }
};

TEST(MainWindowView, WithoutATerminalClientTheTerminalControlsAreDisabled) {
  WindowRig r;
  // With false the state starts without a terminal client factory; the rig's client still exists
  // and is registered by hand further down.
  AgentState& s = r.make(false);
  MainWindowView view(s, windowServices(r.panel));
  Sidebar& bar = *view.sidebar();
  EXPECT_FALSE(bar.newConnectionButton()->isEnabled());
  EXPECT_FALSE(bar.localTerminalButton()->isEnabled());
  EXPECT_FALSE(bar.remotesRow()->isEnabled()) << "no remote desktops view";
  EXPECT_EQ(bar.terminalRowCount(), 0);
  view.model().select(SidebarItem::account());
  auto* pane = qobject_cast<AccountPane*>(view.currentDetail());
  ASSERT_NE(pane, nullptr);
  EXPECT_FALSE(pane->tabPicker()->isSegmentEnabled(1));
  EXPECT_FALSE(pane->tabPicker()->isSegmentEnabled(2));
  // Choosing a disabled segment from code is ignored as well: the pane stays on the account tab
  // instead of showing a page that has no client behind it.
  pane->setTab(AccountPane::Tab::hosts);
  EXPECT_EQ(pane->tab(), AccountPane::Tab::account);
  // Registering the terminal client enables them at once.
  s.terminalRegistry().setFactory(r.client);
  // No events are processed between setFactory() and these checks, so the buttons and the already
  // open pane have to follow the registry synchronously, without being rebuilt.
  EXPECT_TRUE(bar.newConnectionButton()->isEnabled());
  EXPECT_TRUE(bar.localTerminalButton()->isEnabled());
  EXPECT_TRUE(pane->tabPicker()->isSegmentEnabled(1));
  pane->setTab(AccountPane::Tab::hosts);
  EXPECT_EQ(pane->content()->objectName(), QStringLiteral("SSHHostsPane"));
}

TEST(MainWindowView, LocalTerminalTwiceSelectsTheSecondAndDetailsAreKeptPerTab) {
  WindowRig r;
  AgentState& s = r.make();
  MainWindowView view(s, windowServices(r.panel));
  Sidebar& bar = *view.sidebar();
  click(bar.localTerminalButton());
  click(bar.localTerminalButton());
  ASSERT_EQ(bar.terminalRowCount(), 2);
  // The fake client lists its tabs in the order they were opened, so index 0 is the first click's
  // tab and index 1 the second's.
  const QUuid first = r.client->tabs[0]->id(), second = r.client->tabs[1]->id();
  EXPECT_EQ(view.model().selection(), SidebarItem::session(second));
  EXPECT_TRUE(bar.terminalRow(second)->isSelected());
  EXPECT_FALSE(bar.terminalRow(first)->isSelected());
  FakeDetail* secondDetail = shownDetail(view);
  ASSERT_NE(secondDetail, nullptr);
  // Selecting by the rows: each tab's detail is built once and shown again.
  emit bar.terminalRow(first)->clicked();
  FakeDetail* firstDetail = shownDetail(view);
  ASSERT_NE(firstDetail, nullptr);
  EXPECT_NE(firstDetail, secondDetail);
  emit bar.terminalRow(second)->clicked();
  // Comparing pointers proves that the kept widget came back; a rebuilt detail with the same
  // content would fail here.
  EXPECT_EQ(shownDetail(view), secondDetail);
  emit bar.terminalRow(first)->clicked();
  EXPECT_EQ(shownDetail(view), firstDetail);
  // One build for each of the two tabs. The three row selections above (first, second, first)
  // added none.
  EXPECT_EQ(r.client->detailsBuilt, 2);
  // Closing the selected tab from its own detail goes home; its row leaves.
  firstDetail->closeAction();
  settle();
  EXPECT_EQ(view.model().selection(), SidebarItem::home());
  EXPECT_EQ(view.currentDetail(), view.homeScroll());
  EXPECT_EQ(bar.terminalRowCount(), 1);
  // The fake keeps closed tabs in its list, so tabs[0] is still the first tab after its row has
  // gone. The flag shows that the close was passed on to the tab itself, beyond the removal of its
  // row.
  EXPECT_TRUE(r.client->tabs[0]->userClosed());
  // The sidebar close of a tab that is not selected keeps the selection.
  view.model().select(SidebarItem::about());
  click(bar.terminalRow(second)->closeButton());
  settle();
  EXPECT_EQ(bar.terminalRowCount(), 0);
  EXPECT_EQ(view.model().selection(), SidebarItem::about());
}

TEST(MainWindowView, ASplitShowsBothPanesAndOnlyTheFirstCanSplit) {
  WindowRig r;
  AgentState& s = r.make();
  MainWindowView view(s, windowServices(r.panel));
  click(view.sidebar()->localTerminalButton());
  FakeDetail* single = shownDetail(view);
  ASSERT_NE(single, nullptr);
  // splitAction is a callable that may be empty. A tab shown alone has one, while the second pane
  // of a split gets none, which is how a split is kept to two panes.
  ASSERT_TRUE(single->splitAction);
  // The argument picks the direction: true puts the new pane below, false puts it beside the
  // first. Qt names a splitter after the axis its panes are laid out along, so panes on top of
  // each other are Qt::Vertical.
  single->splitAction(true);
  auto* split = qobject_cast<QSplitter*>(view.currentDetail());
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->orientation(), Qt::Vertical) << "the new pane below";
  ASSERT_EQ(split->count(), 2);
  EXPECT_EQ(split->widget(0), single) << "the first pane is the tab's kept detail";
  auto* second = dynamic_cast<FakeDetail*>(split->widget(1));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->splitAction) << "the second pane has no split buttons";
  EXPECT_EQ(view.sidebar()->terminalRowCount(), 2) << "the partner has its own row";
  // Splitting again, side by side, replaces the second pane; the old partner stays.
  single->splitAction(false);
  // Fetched again because the second split may have put a new splitter in the detail column; the
  // earlier pointer is not used past this point.
  split = qobject_cast<QSplitter*>(view.currentDetail());
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->orientation(), Qt::Horizontal);
  EXPECT_EQ(split->widget(0), single);
  // The primary and two partners: 1 + 1 + 1 = 3. Replacing the second pane takes the old partner
  // out of the split without closing its terminal.
  EXPECT_EQ(view.sidebar()->terminalRowCount(), 3);
  // The second pane's close ends the partner and shows the primary alone.
  dynamic_cast<FakeDetail*>(split->widget(1))->closeAction();
  settle();
  EXPECT_EQ(shownDetail(view), single);
  // Closing the shown partner takes the rows from 3 to 2: the primary and the partner of the first
  // split remain.
  EXPECT_EQ(view.sidebar()->terminalRowCount(), 2);
  EXPECT_EQ(view.model().selection(), SidebarItem::session(r.client->tabs[0]->id()));
}

TEST(MainWindowView, ATitleChangeRepaintsItsRowOnly) {
  WindowRig r;
  AgentState& s = r.make();
  // Opened before the window exists, so the sidebar has to build its rows from what the registry
  // already holds, not just from later changes.
  for (int i = 0; i < 3; ++i) s.terminalRegistry().openLocal();
  ShownWindow shown(r);
  MainWindowView* view = shown.view;
  ASSERT_NE(view, nullptr);
  std::map<QWidget*, int> paints;
  struct Counter : QObject {
    std::map<QWidget*, int>* paints;
    bool eventFilter(QObject* o, QEvent* e) override {
      // The filter is installed on widgets alone, which makes the static_cast valid. Returning
      // false lets the label go on to paint itself; the filter merely counts.
      if (e->type() == QEvent::Paint) ++(*paints)[static_cast<QWidget*>(o)];
      return false;
    }
  } counter;
  counter.paints = &paints;
  std::vector<QWidget*> rows;
  for (const auto& tab : r.client->tabs) {
    QWidget* row = view->sidebar()->terminalRow(tab->id())->titleLabel();
    row->installEventFilter(&counter);
    rows.push_back(row);
  }
  // Showing the window leaves paints pending. They are run first and the counts cleared, so that
  // what is counted below comes from the title change.
  QApplication::processEvents();
  paints.clear();
  r.client->tabs[1]->setTitle(QStringLiteral("build@nas: ~"));
  QApplication::processEvents();
  EXPECT_EQ(view->sidebar()->terminalRow(r.client->tabs[1]->id())->title(), QStringLiteral("build@nas: ~"));
  // At least one, since the number of paints for a single update is up to Qt. For the other rows
  // operator[] inserts a zero when no paint was recorded, so a missing entry reads as 0.
  EXPECT_GE(paints[rows[1]], 1);
  EXPECT_EQ(paints[rows[0]], 0);
  EXPECT_EQ(paints[rows[2]], 0);
}

TEST(MainWindowView, ClosingAndReopeningTheWindowKeepsTheSelectionAndTheSplit) {
  WindowRig r;
  AgentState& s = r.make();
  (void)s;
  ShownWindow window(r);
  MainWindowController& controller = window.controller;
  MainWindowView* view = window.view;
  ASSERT_NE(view, nullptr);
  click(view->sidebar()->localTerminalButton());
  shownDetail(*view)->splitAction(false);
  const SidebarItem selected = view->model().selection();
  // Plain auto makes a copy, so this is a snapshot of the split map from before the close and not
  // a view of the live one.
  const auto splits = view->model().splitPartner();
  QWidget* shown = view->currentDetail();
  controller.window()->close();
  EXPECT_FALSE(controller.window()->isVisible());
  controller.show();
  // The same pointer means that closing merely hid the window. The selection, the split and the
  // detail widgets survive because the view is never rebuilt.
  EXPECT_EQ(controller.window()->findChild<MainWindowView*>(), view);
  EXPECT_EQ(view->model().selection(), selected);
  EXPECT_EQ(view->model().splitPartner(), splits);
  EXPECT_EQ(view->currentDetail(), shown);
}

TEST(MainWindowView, MinimumSizeAndSidebarBounds) {
  WindowRig r;
  AgentState& s = r.make();
  (void)s;
  ShownWindow shown(r);
  QWidget* window = shown.controller.window();
  MainWindowView* view = shown.view;
  EXPECT_EQ(view->sidebar()->width(), MainWindowView::kSidebarIdeal);
  // Below the minimum on both axes, so the width and the height are each clamped: 400 becomes 640
  // and 300 becomes 480.
  window->resize(400, 300);
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(640, 480))
      << "the content shrinks to 640 × 480 (a 1024x600 screen, a 1024x768 one turned upright) and no further";
  window->resize(1200, 800);
  QApplication::processEvents();
  // One request below the range, one above and one inside: 100 is raised to 210, 500 is cut to
  // 320, and 260 is kept. The two sizes passed to the splitter add up to the window's width of
  // 1200.
  for (const auto& [asked, expected] : std::vector<std::pair<int, int>>{{100, 210}, {500, 320}, {260, 260}}) {
    view->splitter()->setSizes({asked, 1200 - asked});
    QApplication::processEvents();
    EXPECT_EQ(view->sidebar()->width(), expected) << asked;
  }
  EXPECT_TRUE(window->findChildren<QToolBar*>().isEmpty()) << "the window adds no toolbar";
}

TEST(MainWindowView, TheSelectedFootButtonHasTheAccentAt14PercentBehindIt) {
  WindowRig r;
  AgentState& s = r.make();
  MainWindowView view(s, windowServices(r.panel));
  view.resize(960, 640);
  view.show();
  QApplication::processEvents();
  for (FootButton* button : {view.sidebar()->accountButton(), view.sidebar()->aboutButton()}) {
    SCOPED_TRACE(button->objectName().toStdString());
    const QPoint corner(2, 2);  // away from the label
    // Selecting home first clears the button's selection, so the pixel taken next is the bare
    // background that the tint is later mixed onto.
    view.model().select(SidebarItem::home());
    const QColor clear = button->grab().toImage().pixelColor(corner);
    click(button);
    EXPECT_TRUE(button->isSelected());
    const QColor tinted = button->grab().toImage().pixelColor(corner);
    const QColor accent = Glass::accent();
    // Plain alpha blending per channel. At 14 percent, a background of 100 under an accent of 200
    // gives 100 * 0.86 + 200 * 0.14 = 114. The checks allow a difference of 2 for rounding in the
    // painting.
    auto mix = [](int under, int over) { return under * (1 - FootButton::kSelectedOpacity) + over * FootButton::kSelectedOpacity; };
    EXPECT_NEAR(tinted.red(), mix(clear.red(), accent.red()), 2);
    EXPECT_NEAR(tinted.green(), mix(clear.green(), accent.green()), 2);
    EXPECT_NEAR(tinted.blue(), mix(clear.blue(), accent.blue()), 2);
  }
}

TEST(MainWindowView, AccountButtonLinesSignedInWithAndWithoutANameAndSignedOut) {
  struct Case {
    const char* token;
    const char* username;
    const char* title;
    const char* subtitle;
    const char* symbol;
  };
  // The token decides whether the user counts as signed in. The third case has a name but no token
  // and still reads as signed out; the second has a token but no name and falls back to the
  // translated word for an account.
  for (const Case& c : {Case{"t0ken", "ada", "ada", "账号 · 主机 · 脚本", "person.crop.circle.fill"},
                        Case{"t0ken", nullptr, "Account", "账号 · 主机 · 脚本", "person.crop.circle.fill"},
                        Case{nullptr, "ada", "未登录", "登录以同步主机与脚本", "person.crop.circle"}}) {
    SCOPED_TRACE(c.title);
    WindowRig r(AgentLang::en);
    // A null pointer leaves the key unset instead of storing an empty text. The defaults are
    // written before r.make(), so the state finds them when it is created.
    if (c.token) r.panel.rig->defaults->set("cloudToken", QString::fromLatin1(c.token));
    if (c.username) r.panel.rig->defaults->set("cloudUsername", QString::fromLatin1(c.username));
    AgentState& s = r.make();
    MainWindowView view(s, windowServices(r.panel));
    EXPECT_EQ(view.sidebar()->accountTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(view.sidebar()->accountSubtitle(), QString::fromUtf8(c.subtitle));
  }
}

TEST(MainWindowView, TextsFollowTheLanguageAndUntranslatedOnesStayChinese) {
  struct Case {
    std::optional<AgentLang> lang;
    const char* remoteDesktop;
    const char* about;
  };
  // No language set gives the Chinese source texts. For French the expected texts are null here
  // and are taken from L() below.
  for (const Case& c : {Case{std::nullopt, "远程桌面", "关于"}, Case{AgentLang::en, "Remote Desktop", "About"},
                        Case{AgentLang::fr, nullptr, nullptr}}) {
    WindowRig r(c.lang);
    AgentState& s = r.make();
    MainWindowView view(s, windowServices(r.panel));
    const QString texts = visibleTexts(*view.sidebar());
    SCOPED_TRACE(texts.toStdString());
    // The texts are split into lines and compared whole. A substring search would find \"终端\"
    // inside \"本地终端\" and so miss the loss of the section title.
    for (const char* untranslated : {"主页", "控制其他电脑", "终端", "新建连接", "本地终端", "未登录"})
      EXPECT_TRUE(texts.split('\n').contains(QString::fromUtf8(untranslated))) << untranslated;
    const QString remote = c.remoteDesktop ? QString::fromUtf8(c.remoteDesktop) : L("远程桌面");
    const QString about = c.about ? QString::fromUtf8(c.about) : L("关于");
    if (c.lang == AgentLang::fr) {
      // The French expectation comes from L() itself, so a missing translation could pass
      // unnoticed. These two checks rule out that L() fell back to the Chinese source or to the
      // English text.
      EXPECT_NE(remote, QStringLiteral("远程桌面")) << "French has its own text";
      EXPECT_NE(remote, QStringLiteral("Remote Desktop"));
    }
    EXPECT_TRUE(texts.split('\n').contains(remote));
    EXPECT_TRUE(texts.split('\n').contains(about));
  }
}

TEST(MainWindowView, HomeShowsTheHostPageWithNoScrollBarAndTheWheelStillScrolls) {
  WindowRig r;
  auto shown = shownAtMinimum(r);
  MainWindowView& view = *shown;
  QScrollArea* home = view.homeScroll();
  EXPECT_EQ(view.currentDetail(), home);
  EXPECT_NE(qobject_cast<ContentView*>(home->widget()), nullptr);
  EXPECT_EQ(qobject_cast<ContentView*>(home->widget())->variant(), PanelVariant::window);
  EXPECT_FALSE(home->verticalScrollBar()->isVisible());
  EXPECT_FALSE(home->horizontalScrollBar()->isVisible());
  // The hidden scroll bar still carries the range and the position. Without this check a page that
  // fits the viewport would make the wheel test meaningless.
  ASSERT_GT(home->verticalScrollBar()->maximum(), 0) << "the host page is taller than 580";
  const QPoint at = home->viewport()->rect().center();
  // An angle delta of -120 is one notch of a common mouse wheel, turned down. The event goes to
  // the viewport, where a scroll area receives its wheel events, and sendEvent() delivers it
  // before returning.
  QWheelEvent wheel(at, home->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(home->viewport(), &wheel);
  EXPECT_GT(home->verticalScrollBar()->value(), 0);
}

// "主页" clicked while a page of the host page is open (the account, relay or access
// page) goes back to the host page's start, at its top.
TEST(MainWindowView, HomeClickedOnAHostPageGoesBackToItsStart) {
  WindowRig r;
  auto shown = shownAtMinimum(r);
  MainWindowView& view = *shown;
  auto* host = qobject_cast<ContentView*>(view.homeScroll()->widget());
  ASSERT_NE(host, nullptr);
  for (PanelPage page : {PanelPage::cloudAccount, PanelPage::relayConfig, PanelPage::accessControl}) {
    SCOPED_TRACE(static_cast<int>(page));
    host->setPage(page);
    QApplication::processEvents();
    ASSERT_NE(host->currentPage(), nullptr);
    // Home is the selected item already, so this click does not change the selection. The way back
    // to the landing has to hang on the click itself, not on a selection change.
    QTest::mouseClick(view.sidebar()->homeRow(), Qt::LeftButton);
    QApplication::processEvents();
    // page() is an optional that is empty on the landing, and currentPage() is null there, so both
    // have to be reset together.
    EXPECT_FALSE(host->page());
    EXPECT_EQ(host->currentPage(), nullptr);
    EXPECT_TRUE(host->landing()->isVisible());
    EXPECT_EQ(view.currentDetail(), view.homeScroll());
  }
  // Scrolled down the landing: back at its top.
  view.homeScroll()->verticalScrollBar()->setValue(view.homeScroll()->verticalScrollBar()->maximum());
  ASSERT_GT(view.homeScroll()->verticalScrollBar()->value(), 0);
  QTest::mouseClick(view.sidebar()->homeRow(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(view.homeScroll()->verticalScrollBar()->value(), 0);
}

// The host page scrolled down, left for another part of the window and come back to (or
// the window closed and opened again): it opens at its top, where its service switch is.
TEST(MainWindowView, TheHostPageComeBackToOpensAtItsTop) {
  WindowRig r;
  r.make();
  ShownWindow w(r);
  ASSERT_NE(w.view, nullptr);
  MainWindowView& view = *w.view;
  QWidget* window = w.controller.window();
  // A height of 480 keeps the landing taller than the viewport, which each scrolledDown() check
  // below depends on.
  window->resize(MainWindowView::kMinimumSize.width(), 480);
  settle();
  Sidebar& bar = *view.sidebar();
  QScrollBar* scroll = view.homeScroll()->verticalScrollBar();
  // Scrolls to the end as well as testing it. It returns false when the page fits the viewport,
  // since then the position stays 0 and the later checks for 0 would pass without proving
  // anything.
  auto scrolledDown = [&] {
    scroll->setValue(scroll->maximum());
    return scroll->value() > 0;
  };
  const struct {
    const char* name;
    std::function<void()> away;
  } ways[] = {
      {"account", [&] { click(bar.accountButton()); }},
      {"about", [&] { click(bar.aboutButton()); }},
      {"a terminal tab", [&] { click(bar.localTerminalButton()); }},
  };
  // Each round starts and ends on home, so the ways do not depend on one another. Every round
  // scrolls down again, because the one before left the page at its top.
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_EQ(view.currentDetail(), view.homeScroll());
    ASSERT_TRUE(scrolledDown()) << "the host page is taller than the window";
    way.away();
    settle();
    ASSERT_NE(view.currentDetail(), view.homeScroll());
    QTest::mouseClick(bar.homeRow(), Qt::LeftButton);
    settle();
    EXPECT_EQ(view.currentDetail(), view.homeScroll());
    EXPECT_EQ(scroll->value(), 0);
  }
  // Closed and opened again from the tray.
  ASSERT_TRUE(scrolledDown());
  window->close();
  settle();
  w.controller.show();
  settle();
  EXPECT_EQ(view.currentDetail(), view.homeScroll());
  EXPECT_EQ(scroll->value(), 0);
  // Minimised and restored: where it was.
  ASSERT_TRUE(scrolledDown());
  // Minimising is not leaving: the position is compared with the one noted before, while switching
  // items or closing the window sends it back to 0.
  const int down = scroll->value();
  window->showMinimized();
  settle();
  window->showNormal();
  settle();
  EXPECT_EQ(scroll->value(), down);
}

TEST(MainWindowView, ASelectedTabRemovedElsewhereShowsConnectionEnded) {
  WindowRig r(AgentLang::en);
  AgentState& s = r.make();
  MainWindowView view(s, windowServices(r.panel));
  click(view.sidebar()->localTerminalButton());
  const QUuid id = r.client->tabs[0]->id();
  // Removed straight from the registry, not by the detail's close action. That action goes home,
  // but here the selection stays on the id of the missing tab and the detail column shows a notice
  // in its place.
  s.terminalRegistry().removeTerminal(id);
  settle();
  EXPECT_EQ(view.model().selection(), SidebarItem::session(id));
  EXPECT_EQ(view.currentDetail()->objectName(), QStringLiteral("connectionEnded"));
  EXPECT_TRUE(shows(*view.currentDetail(), QStringLiteral("连接已结束")));
}

TEST(MainWindowView, NewConnectionOpensTheWindowModalSheetAndItsConnectOpensATab) {
  WindowRig r;
  AgentState& s = r.make();
  QWidget window;
  // The window is the parent, so it owns the view and is also what the sheet attaches to. Being
  // declared after the rig, it is destroyed before the state the view uses.
  auto* view = new MainWindowView(s, windowServices(r.panel), &window);
  window.show();
  click(view->sidebar()->newConnectionButton());
  EXPECT_TRUE(view->model().showingNewSSH());
  auto* sheet = qobject_cast<QDialog*>(view->newConnectionSheet());
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), &window);
  ASSERT_TRUE(r.client->connect);
  SyncHost host = SyncHost::blank();
  host.name = "nas";
  // Calling the fake's connect callback stands in for the user submitting the form. The tab it
  // opens takes its title from the host's name and becomes the selection.
  r.client->connect(host, nullptr);
  ASSERT_EQ(r.client->tabs.size(), 1u);
  EXPECT_EQ(r.client->tabs[0]->title(), QStringLiteral("nas"));
  EXPECT_EQ(view->model().selection(), SidebarItem::session(r.client->tabs[0]->id()));
  sheet->reject();
  settle();
  // The flag has to fall with the sheet, so that the next press is again a change from false to
  // true.
  EXPECT_FALSE(view->model().showingNewSSH());
  // Pressing again opens a new sheet.
  click(view->sidebar()->newConnectionButton());
  EXPECT_NE(view->newConnectionSheet(), nullptr);
}

}  // namespace

namespace {

TEST(MainWindowView, ViewerRowsFollowTheSessionRegistryAndRemotesShowsTheRegisteredView) {
  WindowRig r;
  AgentState& s = r.make();
  int focused = 0, closed = 0;
  // Registered before the view is built. The remotes row is disabled without such a factory, as
  // the first test shows.
  s.setRemotesViewFactory([](QWidget* parent) -> QWidget* {
    auto* w = new QLabel(QStringLiteral("desktops"), parent);
    w->setObjectName(QStringLiteral("remotesView"));
    return w;
  });
  MainWindowView view(s, windowServices(r.panel));
  Sidebar& bar = *view.sidebar();
  EXPECT_TRUE(bar.remotesRow()->isEnabled());
  EXPECT_TRUE(bar.remoteRows().isEmpty()) << "an empty registry shows no viewer rows";
  const QUuid studio = QUuid::createUuid();
  // An entry holds its id, title, subtitle and the callbacks for focus and close. This close
  // callback removes the entry itself, as the row goes away by following the registry and not by
  // being clicked.
  s.sessions().add({studio, QStringLiteral("studio"), QStringLiteral("192.168.1.20:4859"), [&] { ++focused; },
                    [&, studio] {
                      ++closed;
                      s.sessions().remove(studio);
                    }});
  s.sessions().add({QUuid::createUuid(), QStringLiteral("laptop"), QString(), [&] { ++focused; }, [&] { ++closed; }});
  ASSERT_EQ(bar.remoteRows().size(), 2);
  // Title and address are a label each, giving 2; the laptop has an empty subtitle and is left
  // with its title.
  EXPECT_EQ(bar.remoteRows()[0]->findChildren<ElidedLabel*>().size(), 2);
  EXPECT_EQ(bar.remoteRows()[1]->findChildren<ElidedLabel*>().size(), 1) << "no subtitle: one line";
  click(bar.remoteRows()[1]->focusButton());
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(view.model().selection(), SidebarItem::home()) << "viewer rows are never the selection";
  click(bar.remoteRows()[0]->closeButton());
  settle();
  EXPECT_EQ(closed, 1);
  // Two sessions less the removed studio leave 1, the laptop, whose close callback was not called.
  ASSERT_EQ(bar.remoteRows().size(), 1);
  emit bar.remotesRow()->clicked();
  EXPECT_EQ(view.model().selection(), SidebarItem::remotes());
  EXPECT_EQ(view.currentDetail()->objectName(), QStringLiteral("remotesView"));
}

// Shows the main window of the rig's state with the panel's services; its view.
MainWindowView* showMainWindow(CloudRig& c, MainWindowController& controller) {
  // The provider stays installed after this function returns and holds the rig by reference, so
  // the callers reset it at the end of their tests.
  MainWindowController::setViewProvider([&c](AgentState& st) -> QWidget* {
    MainWindowServices services;
    services.panel = c.panel.services();
    return new MainWindowView(st, std::move(services));
  });
  controller.show();
  return controller.window()->findChild<MainWindowView*>();
}

// A page opened from the home view sits at the top with its rows together, and the
// scroll area offers no room below it: the landing's height is not the page's.
TEST(MainWindowView, APageKeepsItsOwnHeight) {
  CloudRig c(true);
  AgentState& s = c.state();
  MainWindowController controller(s, c.panel.rig->defaults);
  MainWindowView* view = showMainWindow(c, controller);
  ASSERT_NE(view, nullptr);
  auto* home = qobject_cast<ContentView*>(view->homeScroll()->widget());
  ASSERT_NE(home, nullptr);
  settle();
  // The landing's height is the baseline: it must neither be handed on to a page nor be altered by
  // a visit to one.
  const int landingHeight = home->height();
  for (PanelPage which : {PanelPage::accessControl, PanelPage::relayConfig, PanelPage::selfProxy}) {
    SCOPED_TRACE(static_cast<int>(which));
    home->setPage(which);
    // Requests started by opening the page have to be finished first, since their answers can
    // still change its rows and with them its height.
    ASSERT_TRUE(c.idle());
    settle();
    QWidget* page = home->currentPage();
    ASSERT_NE(page, nullptr);
    // The height its rows need at its width (its texts wrap in a narrow window).
    const int needed = page->hasHeightForWidth() ? page->heightForWidth(page->width()) : page->sizeHint().height();
    EXPECT_LE(page->height(), needed) << "rows spread over more room than they need";
    // The content may fill the viewport or exceed the page's need by up to 64 for what surrounds
    // it. With a viewport of 580, a page needing 400 is held to 580 and one needing 700 to 764.
    EXPECT_LE(home->height(), std::max(view->homeScroll()->viewport()->height(), needed + 64))
        << "the scroll area offers empty room below the page";
    home->setPage(std::nullopt);
    settle();
    EXPECT_EQ(home->height(), landingHeight);
  }
  MainWindowController::setViewProvider({});
}

// What the user typed on a page of the host page is still there after a trip to another
// sidebar item and back, and after the window was closed and opened again: a page loads
// its inputs when it opens, not each time the panel shows.
TEST(MainWindowView, TypedInputSurvivesASidebarTripAndClosingTheWindow) {
  CloudRig c(true);
  AgentState& s = c.state();
  // Saved values that differ from everything typed later, so a page that reloads its inputs shows
  // up as a wrong text, and a typed value that was saved shows up at the end.
  s.saveAllowlist({QStringLiteral("10.0.0.0/8")});
  s.saveRelayConfig(QStringLiteral("saved.example:4433"), QStringLiteral("AA:BB"), QString(), QStringLiteral("saved-secret"));
  s.terminalRegistry().setFactory(std::make_shared<FakeTerminalClient>());
  MainWindowController controller(s, c.panel.rig->defaults);
  MainWindowView* view = showMainWindow(c, controller);
  ASSERT_NE(view, nullptr);
  auto* home = qobject_cast<ContentView*>(view->homeScroll()->widget());
  ASSERT_NE(home, nullptr);

  struct Case {
    PanelPage page;
    std::function<void(QWidget&)> typeInto;
    std::function<void(QWidget&)> check;
  };
  const Case cases[] = {
      {PanelPage::accessControl,
       [](QWidget& p) {
         // The cast is unchecked: it relies on each case naming the page type that belongs to its
         // PanelPage value.
         auto& page = static_cast<AccessControlPage&>(p);
         type(page.inputField(), QStringLiteral("192.168.9.0/24"));
         // Adding moves the first address into the draft list, and the second is left in the
         // field. Both kinds of unsaved input have to survive.
         click(child<QAbstractButton>(page, "add"));
         type(page.inputField(), QStringLiteral("10.9.9.9"));
       },
       [](QWidget& p) {
         auto& page = static_cast<AccessControlPage&>(p);
         EXPECT_EQ(page.draft(), QStringList({"10.0.0.0/8", "192.168.9.0/24"}));
         EXPECT_EQ(page.inputField()->text(), QStringLiteral("10.9.9.9"));
       }},
      {PanelPage::relayConfig,
       [](QWidget& p) {
         auto& page = static_cast<RelayConfigPage&>(p);
         type(page.addrField(), QStringLiteral("typed.example:1"));
         type(page.websocketField(), QStringLiteral("https://typed.example"));
         type(page.secretField()->lineEdit(), QStringLiteral("typed-secret"));
       },
       [](QWidget& p) {
         auto& page = static_cast<RelayConfigPage&>(p);
         EXPECT_EQ(page.addrField()->text(), QStringLiteral("typed.example:1"));
         // Nothing is typed into this field, so it has to keep the saved value that was loaded
         // when the page opened.
         EXPECT_EQ(page.fingerprintField()->text(), QStringLiteral("AA:BB"));
         EXPECT_EQ(page.websocketField()->text(), QStringLiteral("https://typed.example"));
         EXPECT_EQ(page.secretField()->text(), QStringLiteral("typed-secret"));
       }},
      {PanelPage::cloudflareConfig,
       [](QWidget& p) {
         auto& page = static_cast<CloudflareConfigPage&>(p);
         ASSERT_TRUE(page.keyIDField()->isVisible());
         type(page.keyIDField(), QStringLiteral("kid-typed"));
         type(page.tokenField()->lineEdit(), QStringLiteral("token-typed"));
       },
       [](QWidget& p) {
         auto& page = static_cast<CloudflareConfigPage&>(p);
         EXPECT_EQ(page.keyIDField()->text(), QStringLiteral("kid-typed"));
         EXPECT_EQ(page.tokenField()->text(), QStringLiteral("token-typed"));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.page));
    home->setPage(k.page);
    ASSERT_TRUE(c.idle());
    // Typing starts after the answers are in, so that a late one cannot touch the inputs and blur
    // what the test shows.
    state_test::pump(std::chrono::milliseconds(200));  // the page's own requests are answered
    QWidget* page = home->currentPage();
    ASSERT_NE(page, nullptr);
    k.typeInto(*page);
    // Another sidebar item, and back home.
    click(view->sidebar()->aboutButton());
    settle();
    ASSERT_FALSE(page->isVisible());
    // About is selected here, so this click brings the open page back with its inputs. Clicked
    // while the host page is already shown, the same row would leave the page for the landing.
    QTest::mouseClick(view->sidebar()->homeRow(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(page->isVisible());
    k.check(*page);
    // The window closed and opened again.
    controller.window()->close();
    settle();
    controller.show();
    settle();
    ASSERT_TRUE(c.idle());
    // The same widget is still there, so the typed text was kept by never rebuilding the page, not
    // by storing and restoring it.
    ASSERT_EQ(home->currentPage(), page);
    ASSERT_TRUE(page->isVisible());
    k.check(*page);
    // Back to the landing, so that the next case opens its page afresh.
    home->setPage(std::nullopt);
  }
  // Nothing typed was saved.
  EXPECT_EQ(s.allowlist(), QStringList({"10.0.0.0/8"}));
  EXPECT_EQ(s.relayAddr(), QStringLiteral("saved.example:4433"));
  MainWindowController::setViewProvider({});
}

}  // namespace
