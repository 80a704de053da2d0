// The main window with the terminal client the application registers, running local
// shells: a tab chosen in the sidebar takes the keyboard, and a split gives both panes
// half of the room.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <string>

#include "DemoServices.hpp"
#include "TerminalQtTestSupport.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "app/TerminalApplication.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/TerminalDetail.hpp"
#include "terminal/TerminalSession.hpp"
#include "ui/Localization.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "mainwindow/Sidebar.hpp"

namespace {

constexpr int kShellMs = 30000;

// Joins the lines from firstLine() up to but not including endLine(), each closed by a newline.
// Text the terminal wraps onto a second line is therefore split here, and a search for it as one
// word fails.
std::string screenText(const TerminalView& v) {
  std::string out;
  const auto& t = v.terminal();
  for (int64_t l = t.firstLine(); l < t.endLine(); ++l) out += t.lineText(l) + "\n";
  return out;
}

class MainWindowTerminals : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalTestApp();
    setCurrentAgentLang(std::nullopt);
    // A plain shell, whatever the account's login shell prints at start.
    qputenv("SHELL", "/bin/sh");
    defaults_ = UserDefaults::open(dir_.filePath(QStringLiteral("d.json")));
    AgentState::Services s;
    s.defaults = defaults_;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.log = [](const QString&) {};
    s.connectionLogFolder = dir_.filePath(QStringLiteral("log"));
    state_ = std::make_unique<AgentState>(std::move(s));
    factory_ = registerTerminalClient(*state_, defaults_);
    // The window has no parent and is built on a reference to the state, so the fixture owns it
    // and TearDown deletes it before the state goes.
    view_ = new MainWindowView(*state_, MainWindowServices{});
    view_->resize(1000, 640);
    view_->show();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // keyboard test can't work before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view_));
  }
  // Also runs when SetUp stopped at a failed assertion, so view_ and state_ may still be null
  // here.
  void TearDown() override {
    delete view_;
    // Takes the front tab afresh on each pass, because a removal changes the list being walked.
    if (state_)
      while (!state_->terminalRegistry().terminals().empty())
        state_->terminalRegistry().removeTerminal(state_->terminalRegistry().terminals().front()->id());
    factory_.reset();
    state_.reset();
  }
  // Null for an index past the end or a tab of another type, which lets the waits below poll for a
  // tab that isn't there yet.
  TerminalSession* tab(size_t i) const {
    const auto& tabs = state_->terminalRegistry().terminals();
    return i < tabs.size() ? dynamic_cast<TerminalSession*>(tabs[i].get()) : nullptr;
  }
  // The sidebar rows of the tabs, top to bottom.
  std::vector<QWidget*> rows() const {
    // findChildren follows the object tree, not the screen, so hidden rows are dropped and the
    // rest sorted by their global y.
    auto found = view_->sidebar()->findChildren<QWidget*>(QStringLiteral("terminalRow"));
    std::vector<QWidget*> out(found.begin(), found.end());
    std::erase_if(out, [](QWidget* w) { return !w->isVisible(); });
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return out;
  }

  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_;
  std::unique_ptr<AgentState> state_;
  std::shared_ptr<TerminalClientFactory> factory_;
  MainWindowView* view_ = nullptr;
};

TEST_F(MainWindowTerminals, ATabChosenInTheSidebarTakesTheKeyboard) {
  view_->model().openLocal();
  view_->model().openLocal();
  ASSERT_TRUE(waitUntil([&] { return rows().size() == 2 && tab(1) && tab(1)->view(); }, kShellMs));
  // A click on a tab's row, from the home page or straight from the other tab: what is
  // typed next reaches that tab's shell.
  struct Step {
    size_t tab;
    bool fromHome;
  };
  for (const Step& step : {Step{0, true}, Step{1, false}, Step{0, false}, Step{1, true}}) {
    const size_t i = step.tab;
    SCOPED_TRACE(std::to_string(i) + (step.fromHome ? " from home" : " from the other tab"));
    if (step.fromHome) view_->model().select(SidebarItem::home());
    QApplication::processEvents();
    QWidget* row = rows().at(i);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    QApplication::processEvents();
    TerminalSession* chosen = tab(i);
    ASSERT_NE(chosen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == chosen->view(); }, kShellMs))
        << "focus on " << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    // Static, so the number grows across the steps: typed0r1, typed1r2, typed0r3, typed1r4. A tab
    // visited twice can't pass on the output of its first visit.
    static int round = 0;
    const std::string word = "typed" + std::to_string(i) + "r" + std::to_string(++round);
    // The shell works out the 42. The echoed command line shows only the unexpanded sum, so
    // finding "-42" proves that the shell ran the line.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("echo %1-$((6*7))").arg(QString::fromStdString(word)));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return screenText(*chosen->view()).find(word + "-42") != std::string::npos; }, kShellMs))
        << screenText(*chosen->view());
  }
}

TEST_F(MainWindowTerminals, ASplitStartsWithHalfTheRoomForEachPane) {
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "one above the other" : "side by side");
    view_->model().openLocal();
    // Tabs from the first pass stay open, so the new one is looked up as the last. With an empty
    // list the index wraps to a huge value and tab() gives null.
    const size_t index = state_->terminalRegistry().terminals().size() - 1;
    ASSERT_TRUE(waitUntil([&] { return tab(index) && tab(index)->view() && tab(index)->view()->isVisible(); }, kShellMs));
    auto* detail = qobject_cast<TerminalDetail*>(tab(index)->view()->parentWidget()->parentWidget());
    ASSERT_NE(detail, nullptr);
    auto* button = detail->findChild<QToolButton*>(vertical ? QStringLiteral("splitStacked") : QStringLiteral("splitSideBySide"));
    ASSERT_NE(button, nullptr);
    button->click();
    QSplitter* split = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      // Cleared on each poll, so a splitter that matched earlier but no longer does isn't kept.
      split = nullptr;
      for (QSplitter* s : view_->findChildren<QSplitter*>(QStringLiteral("SplitContainer")))
        if (s->isVisible() && s->count() == 2 && s->widget(0) == detail) split = s;
      return split && split->widget(1)->isVisible();
    }, kShellMs));
    // Lets pending layout events run before the sizes are read.
    QApplication::processEvents();
    const QList<int> sizes = split->sizes();
    const int whole = vertical ? split->height() : split->width();
    ASSERT_EQ(sizes.size(), 2);
    // An odd number of pixels can't be halved: 635 gives 317 and 318, hence the tolerance of one.
    EXPECT_LE(std::abs(sizes[0] - sizes[1]), 1) << sizes[0] << " / " << sizes[1];
    // Equal panes alone would also pass at 100 and 100 in a splitter of 800, so together with the
    // handle they must fill it.
    EXPECT_GE(sizes[0] + sizes[1] + split->handleWidth(), whole - 1);
  }
}

}  // namespace
