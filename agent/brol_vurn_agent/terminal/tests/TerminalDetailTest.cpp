// The tab view around real sessions: toolbar buttons and their shortcuts (only the
// focused pane takes them), no split in the second pane, the font-size group, the
// appearance menu, the snippet menu typing a script into a shell, and the reconnect bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QtTestEnvironment.hpp"
#include "TerminalQtTestSupport.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/SplitContainer.hpp"
#include "terminal/TerminalDetail.hpp"
#include "terminal/TerminalPane.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"

namespace {

// Joins the scroll-back and the screen, so text that has already scrolled off is still found.
std::string detailScreen(const TerminalView& v) {
  std::string out;
  const auto& t = v.terminal();
  for (int64_t l = t.firstLine(); l < t.endLine(); ++l) out += t.lineText(l) + "\n";
  return out;
}

// Gives each test its own settings and scripts, kept in a temporary folder so that the user's real
// ones are not involved. Local sessions start the shell script given to shellRuns(), which must
// therefore be called before the session is constructed.
class TerminalDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    // The language is global state; without a choice the views show the Chinese source texts the
    // tests compare with.
    setCurrentAgentLang(std::nullopt);
    defaults_ = UserDefaults::open(dir_.filePath(QStringLiteral("d.json")));
    settings_ = std::make_shared<TerminalSettings>(defaults_);
    scripts_ = std::make_shared<ScriptStore>(defaults_);
  }
  // The login shell of the next local tabs runs `body`.
  void shellRuns(const char* body) { shell_.use(body); }
  // Returns the stored script so that a test can address it later by its id.
  Script addScript(const char* name, const char* content) {
    Script s(SyncUuid::random(), name, content, 0);
    scripts_->upsert(s);
    return s;
  }
  // Looks a child up by its object name and type. The result is null when there is none, which the
  // tests also use to prove that a part was not built.
  template <class T>
  static T* part(QWidget* detail, const char* name) {
    return detail->findChild<T*>(QString::fromLatin1(name));
  }

  // Declared first and so destroyed last, after the settings objects that keep their file in it.
  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<TerminalSettings> settings_;
  std::shared_ptr<ScriptStore> scripts_;
  LoginShellOverride shell_;
};

// Covers the bar's contents and order, then the same actions by click and by key. The shell sleeps
// so that the session stays live throughout.
TEST_F(TerminalDetailTest, ToolbarButtonsAndShortcutsReachTheirActions) {
  shellRuns("sleep 30\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  int closes = 0;
  std::vector<bool> splits;
  QWidget window;
  window.resize(700, 400);
  auto* detail = new TerminalDetail(
      &session, settings_, scripts_, [&] { ++closes; }, [&](bool vertical) { splits.push_back(vertical); }, &window);
  detail->resize(700, 400);
  window.show();
  // Keyboard focus and shortcuts work only in an active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  EXPECT_EQ(part<ElidedLabel>(detail, "title")->text(), QStringLiteral("本地终端"));
  EXPECT_TRUE(part<QLabel>(detail, "stateIcon")->property("live").toBool());
  EXPECT_FALSE(detail->snippetButton()->isVisible()) << "no scripts: no snippet menu";
  EXPECT_FALSE(detail->reconnectBar()->isVisible());
  struct Expected {
    const char* name;
    const char* help;
    QKeySequence keys;  // named in the help text, as Qt writes them
  };
  // The expected help text is written out, and where a shortcut exists its keys are also compared
  // with the text, so changing one without the other fails.
  for (const Expected& e :
       {Expected{"search", "搜索（Ctrl+Shift+F）", TerminalDetail::findShortcut()},
        Expected{"fontSmaller", "缩小字体", {}}, Expected{"fontLarger", "放大字体", {}},
        Expected{"appearanceMenu", "终端外观", {}},
        Expected{"splitSideBySide", "左右分屏（Ctrl+Shift+D）", TerminalDetail::splitShortcut()},
        Expected{"splitStacked", "上下分屏（Ctrl+Alt+Shift+D）", TerminalDetail::splitBelowShortcut()},
        Expected{"close", "关闭连接（Ctrl+Shift+W）", TerminalDetail::closeShortcut()}}) {
    auto* b = part<QToolButton>(detail, e.name);
    ASSERT_NE(b, nullptr) << e.name;
    EXPECT_EQ(b->toolTip(), QString::fromUtf8(e.help));
    EXPECT_EQ(b->accessibleName(), QString::fromUtf8(e.help));
    if (!e.keys.isEmpty()) {
      EXPECT_TRUE(b->toolTip().contains(QStringLiteral("（") + e.keys.toString(QKeySequence::PortableText) + QStringLiteral("）")))
          << e.name << ": the help text names the keys of the shortcut";
    }
  }
  // Left to right as the bar lists them.
  int lastX = -1;
  for (const char* name : {"stateIcon", "title", "search", "fontSmaller", "fontSize", "fontLarger", "appearanceMenu",
                           "splitSideBySide", "splitStacked", "close"}) {
    QWidget* w = part<QWidget>(detail, name);
    ASSERT_NE(w, nullptr) << name;
    // Each part must start further right than the one before it. The positions are mapped into the
    // detail view because the parts may have different parents.
    EXPECT_GT(w->mapTo(detail, QPoint(0, 0)).x(), lastX) << name;
    lastX = w->mapTo(detail, QPoint(0, 0)).x();
  }

  part<QToolButton>(detail, "splitSideBySide")->click();
  part<QToolButton>(detail, "splitStacked")->click();
  part<QToolButton>(detail, "close")->click();
  // A click only queues its action, so nothing has arrived until the event loop runs. The action
  // may close or rearrange the pane, and with it the button still handling the click.
  EXPECT_TRUE(splits.empty()) << "they run once the click is handled";
  QApplication::processEvents();
  // False stands for side by side and true for stacked, in the order of the clicks.
  EXPECT_EQ(splits, (std::vector<bool>{false, true}));
  EXPECT_EQ(closes, 1);

  // The keys, with the focus in the terminal view.
  LocalProcessTerminalView* view = session.view();
  ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
  QTest::keyClick(view, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(view, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(view, Qt::Key_D, Qt::ControlModifier);  // the program's
  QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);  // the program's
  QApplication::processEvents();
  // The two split keys add one entry each and Ctrl+Shift+W one close. Plain Ctrl+D and Ctrl+W add
  // nothing, since shells use them for end of input and deleting a word.
  EXPECT_EQ(splits, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(closes, 2);
  auto* findBar = view->findChild<QWidget*>(QStringLiteral("findBar"));
  ASSERT_NE(findBar, nullptr);
  EXPECT_FALSE(findBar->isVisible());
  QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(findBar->isVisible());
  session.close();
}

// Both panes live in one window, where the same key sequence exists twice; the test makes sure
// that focus decides which pane acts on it.
TEST_F(TerminalDetailTest, TheSecondPaneHasNoSplitAndOnlyTheFocusedPaneTakesItsKeys) {
  shellRuns("sleep 30\n");
  TerminalSession first(TerminalSpec::local(), settings_);
  TerminalSession second(TerminalSpec::local(), settings_);
  std::vector<std::string> calls;
  QWidget window;
  window.resize(800, 500);
  auto* split = new SplitContainer(
      false,
      [&] {
        return new TerminalDetail(
            &first, settings_, scripts_, [&] { calls.push_back("close first"); },
            [&](bool v) { calls.push_back(v ? "split below" : "split right"); });
      },
      [&] { return new TerminalDetail(&second, settings_, scripts_, [&] { calls.push_back("close second"); }); },
      &window);
  split->resize(800, 500);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // The casts hold because both factories above return a TerminalDetail.
  auto* primary = static_cast<TerminalDetail*>(split->first());
  auto* partner = static_cast<TerminalDetail*>(split->second());

  EXPECT_NE(part<QToolButton>(primary, "splitSideBySide"), nullptr);
  EXPECT_EQ(part<QToolButton>(partner, "splitSideBySide"), nullptr);
  EXPECT_EQ(part<QToolButton>(partner, "splitStacked"), nullptr);
  EXPECT_EQ(part<QShortcut>(partner, "splitShortcut"), nullptr);
  EXPECT_EQ(part<QShortcut>(partner, "splitBelowShortcut"), nullptr);
  EXPECT_NE(part<QToolButton>(partner, "close"), nullptr);

  second.view()->setFocus();
  ASSERT_TRUE(waitUntil([&] { return second.view()->hasFocus(); }));
  QTest::keyClick(second.view(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(second.view(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  QApplication::processEvents();
  // The split key pressed in the second pane must not reach the first one, so the close is the
  // only entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"close second"}));
  first.view()->setFocus();
  ASSERT_TRUE(waitUntil([&] { return first.view()->hasFocus(); }));
  QTest::keyClick(first.view(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  QTest::keyClick(first.view(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  QApplication::processEvents();
  EXPECT_EQ(calls, (std::vector<std::string>{"close second", "split below", "close first"}));
  first.close();
  second.close();
}

// A step is one point and the size stays between 8 and 36. Fractions are kept in the setting but
// cut off in the label: 12.5 made smaller is stored as 11.5 and shown as 11, while 12.5 made
// larger is 13.5 and shown as 13.
TEST_F(TerminalDetailTest, FontSizeButtonsStayWithinTheirLimitsAndShowWholeNumbers) {
  shellRuns("sleep 30\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  TerminalDetail detail(&session, settings_, scripts_, [] {});
  struct Case {
    double start;
    const char* button;
    double after;
    const char* shown;
  };
  for (const Case& c : {Case{8, "fontSmaller", 8, "8"}, Case{36, "fontLarger", 36, "36"},
                        Case{12.5, "fontSmaller", 11.5, "11"}, Case{12.5, "fontLarger", 13.5, "13"},
                        Case{13, "fontLarger", 14, "14"}}) {
    SCOPED_TRACE(c.start);
    settings_->setFontSize(c.start);
    part<QToolButton>(&detail, c.button)->click();
    EXPECT_EQ(settings_->fontSize(), c.after);
    EXPECT_EQ(part<QLabel>(&detail, "fontSize")->text(), QString::fromLatin1(c.shown));
    // The button changes the shared settings; the view has to have picked up the new font by the
    // time the click returns.
    EXPECT_TRUE(session.view()->options().font == settings_->font()) << "the pane applies it";
  }
  session.close();
}

TEST_F(TerminalDetailTest, AppearanceMenuListsItsChoicesAndFollowsTheSettings) {
  shellRuns("sleep 30\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  TerminalDetail detail(&session, settings_, scripts_, [] {});
  QMenu* menu = detail.appearanceMenu();
  QStringList top;
  // Separators become "--", so the comparison covers the grouping as well as the texts.
  for (QAction* a : menu->actions()) top << (a->isSeparator() ? QStringLiteral("--") : a->text());
  EXPECT_EQ(top, (QStringList{"主题", "字体", "--", "鼠标上报（vim/tmux）", "Alt 作为 Meta 键", "断线自动重连"}));
  QStringList themes;
  for (QAction* a : menu->actions()[0]->menu()->actions()) themes << a->text();
  EXPECT_EQ(themes, (QStringList{"普通", "深色", "Solarized Dark", "浅色", "高对比度"}));
  QStringList fonts;
  for (QAction* a : menu->actions()[1]->menu()->actions()) fonts << a->text();
  QStringList expectedFonts;
  for (const auto& choice : TerminalSettings::fontChoices()) expectedFonts << choice.label;
  EXPECT_EQ(fonts, expectedFonts);

  // Finds entries by object name, which does not depend on the language or the position in the
  // menu.
  auto action = [&](const char* name) { return menu->findChild<QAction*>(QString::fromLatin1(name)); };
  ASSERT_TRUE(action("dark")->isChecked());
  action("light")->trigger();
  EXPECT_EQ(settings_->theme(), MacTerminalTheme::light);
  EXPECT_EQ(session.view()->options().background.rgb(), QColor(255, 255, 255).rgb()) << "the view recoloured";
  EXPECT_TRUE(action("light")->isChecked());
  EXPECT_FALSE(action("dark")->isChecked());

  // Each switch is triggered once and must flip. With the checks that follow, this also pins the
  // starting values: mouse reporting and Alt as Meta on, automatic reconnect off.
  for (const char* name : {"mouseReporting", "optionAsMeta", "autoReconnect"}) {
    SCOPED_TRACE(name);
    const bool before = action(name)->isChecked();
    action(name)->trigger();
    EXPECT_NE(action(name)->isChecked(), before);
  }
  EXPECT_FALSE(settings_->mouseReporting());
  EXPECT_FALSE(settings_->optionAsMeta());
  EXPECT_TRUE(settings_->autoReconnect());
  EXPECT_FALSE(session.view()->options().optionAsMeta);

  // A change made elsewhere (another tab's menu) shows here too.
  settings_->setTheme(MacTerminalTheme::highContrast);
  // Set through the settings and not through the menu. If updating the check mark triggered the
  // action again, the value would flip back to true, which the last check would catch.
  settings_->setAutoReconnect(false);
  EXPECT_TRUE(action("highContrast")->isChecked());
  EXPECT_FALSE(action("autoReconnect")->isChecked());
  EXPECT_FALSE(settings_->autoReconnect()) << "refreshing the menu wrote nothing back";
  session.close();
}

// Follows one script from the menu into a shell, then checks that an ended session takes no more
// input and that the button goes away with the last script.
TEST_F(TerminalDetailTest, SnippetMenuTypesTheScriptAsStoredWhileTheShellRuns) {
  // An interactive shell with a known prompt, so the test can wait until the shell is ready for
  // input.
  shellRuns("PS1='ready> ' exec /bin/sh -i\n");
  // The stored text has no line break at its end. The result SNIP-42 differs from the typed text,
  // so finding it proves that the shell ran the command and did not just echo it.
  const Script unnamed = addScript("", "echo SNIP-$((6*7))");
  addScript("a&b", "true\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  TerminalDetail detail(&session, settings_, scripts_, [] {});
  detail.resize(700, 400);
  detail.show();
  EXPECT_TRUE(detail.snippetButton()->isVisible());
  EXPECT_TRUE(detail.snippetButton()->isEnabled());
  EXPECT_EQ(detail.snippetButton()->toolTip(), QStringLiteral("插入命令片段"));
  QStringList entries;
  for (QAction* a : detail.snippetMenu()->actions()) entries << a->text();
  // Qt menus take a single '&' as the mark of a mnemonic, so it has to be doubled to be shown. A
  // script without a name gets a placeholder.
  EXPECT_EQ(entries, (QStringList{"未命名脚本", "a&&b"})) << "names as written, '&' not a mnemonic";

  TerminalView& view = *session.view();
  ASSERT_TRUE(waitUntil([&] { return detailScreen(view).find("ready>") != std::string::npos; })) << detailScreen(view);
  detail.snippetMenu()->actions()[0]->trigger();
  ASSERT_TRUE(waitUntil([&] { return detailScreen(view).find("echo SNIP-$((6*7))") != std::string::npos; }))
      << detailScreen(view);
  // Absence cannot be waited for, so the shell gets 300 ms in which a wrongly sent line break
  // would show its result.
  QTest::qWait(300);
  EXPECT_EQ(detailScreen(view).find("SNIP-42"), std::string::npos) << "no line break added: it waits for Return";
  view.send("\r");
  ASSERT_TRUE(waitUntil([&] { return detailScreen(view).find("SNIP-42") != std::string::npos; })) << detailScreen(view);

  view.send("exit\r");
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); }));
  // With the shell gone the button stays in place but is disabled; it is hidden only when there
  // are no scripts.
  EXPECT_TRUE(detail.snippetButton()->isVisible());
  EXPECT_FALSE(detail.snippetButton()->isEnabled());
  const std::string before = detailScreen(view);
  // Called directly because the disabled button can no longer be used; the method has to check the
  // session itself.
  detail.runSnippet(unnamed.id());  // an ended tab gets nothing
  QTest::qWait(100);
  EXPECT_EQ(detailScreen(view), before);

  for (const Script& s : scripts_->scripts()) scripts_->remove(s.id());
  EXPECT_FALSE(detail.snippetButton()->isVisible());
  EXPECT_TRUE(detail.snippetMenu()->actions().isEmpty());
}

// The bar follows the life of the child process. A local tab gets the text alone, an SSH tab also
// gets the button, and a session the user closed is not started again.
TEST_F(TerminalDetailTest, ReconnectBarWhileTheChildHasEnded) {
  // A local tab: the bar without a button.
  shellRuns("echo bye\n");
  TerminalSession local(TerminalSpec::local(), settings_);
  TerminalDetail localDetail(&local, settings_, scripts_, [] {});
  localDetail.show();
  EXPECT_FALSE(localDetail.reconnectBar()->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !local.isLive(); }));
  EXPECT_TRUE(localDetail.reconnectBar()->isVisible());
  EXPECT_EQ(part<QLabel>(&localDetail, "reconnectText")->text(), QStringLiteral("连接已断开"));
  EXPECT_EQ(part<QPushButton>(&localDetail, "reconnect"), nullptr);
  EXPECT_FALSE(part<QLabel>(&localDetail, "stateIcon")->property("live").toBool());

  // An SSH tab whose ssh is refused: the button starts it again.
  LoopbackPort refusing;  // bound, not listening: ssh is refused
  const TerminalSshHost host{QStringLiteral("refusing"), QStringLiteral("127.0.0.1"), refusing.port(),
                             QStringLiteral("nobody")};
  TerminalSession ssh(TerminalSpec::ssh(host), settings_);
  // Starts at 1 because the constructor has already launched ssh before the signal is connected.
  int launches = 1;
  QObject::connect(&ssh, &TerminalSession::launched, [&] { ++launches; });
  TerminalDetail sshDetail(&ssh, settings_, scripts_, [] {});
  sshDetail.show();
  ASSERT_TRUE(waitUntil([&] { return !ssh.isLive(); })) << detailScreen(*ssh.view());
  EXPECT_TRUE(sshDetail.reconnectBar()->isVisible());
  auto* button = part<QPushButton>(&sshDetail, "reconnect");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("重连"));
  button->click();
  // The launch happens inside the click, so the count and the hidden bar can be checked without
  // waiting.
  EXPECT_EQ(launches, 2);
  EXPECT_FALSE(sshDetail.reconnectBar()->isVisible()) << "live again";
  // Already relaunched: the button does nothing.
  sshDetail.reconnect();
  // A second start while ssh is running would replace a live connection, so the count must stay.
  EXPECT_EQ(launches, 2);
  ASSERT_TRUE(waitUntil([&] { return !ssh.isLive(); })) << detailScreen(*ssh.view());
  EXPECT_TRUE(sshDetail.reconnectBar()->isVisible());
  // Closed by the user: never again.
  ssh.close();
  button->click();
  EXPECT_EQ(launches, 2);
}

// A table that translates three of the tab view's texts into French.
class DetailTexts final : public AgentStringTable {
 public:
  // Returns null for a text that is not in the table. The pointer refers to the table's own entry,
  // so it is valid only as long as the table is.
  const AgentTexts* find(const QString& key) const override {
    const auto it = texts_.find(key);
    return it == texts_.end() ? nullptr : &it->second;
  }

 private:
  // Fills the French slot and leaves the other languages empty.
  static AgentTexts french(const char* text) {
    AgentTexts t;
    t[size_t(AgentLang::fr)] = QString::fromUtf8(text);
    return t;
  }
  std::map<QString, AgentTexts> texts_ = {{QStringLiteral("插入命令片段"), french("Insérer un extrait")},
                                          {QStringLiteral("主题"), french("Thème")},
                                          {QStringLiteral("连接已断开"), french("Connexion interrompue")}};
};

// A change of the UI language builds the bars and menus again in the new language; the
// session's view and what the bars show stay.
TEST_F(TerminalDetailTest, ALanguageChangeRebuildsTheBarsAroundTheSameView) {
  // The string table is global, like the language; both are put back at the end so that later
  // tests see the source texts again.
  setAgentStringTable(std::make_shared<DetailTexts>());
  addScript("s", "true");
  shellRuns("echo bye\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  TerminalDetail detail(&session, settings_, scripts_, [] {});
  detail.resize(700, 400);
  detail.show();
  // The session is ended first so that the reconnect bar is showing and its state has to survive
  // the rebuild.
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); }));
  TerminalPane* pane = detail.pane();
  EXPECT_EQ(detail.snippetButton()->toolTip(), QStringLiteral("插入命令片段"));

  setCurrentAgentLang(AgentLang::fr);
  QEvent change(QEvent::LanguageChange);
  // sendEvent delivers the event before it returns, so the rebuilt bars can be checked at once.
  // The language has to be set first, because the texts are looked up during the rebuild.
  QCoreApplication::sendEvent(&detail, &change);
  EXPECT_EQ(detail.snippetButton()->toolTip(), QStringLiteral("Insérer un extrait"));
  EXPECT_EQ(detail.appearanceMenu()->actions()[0]->text(), QStringLiteral("Thème"));
  EXPECT_EQ(part<QLabel>(&detail, "reconnectText")->text(), QStringLiteral("Connexion interrompue"));
  EXPECT_TRUE(detail.reconnectBar()->isVisible()) << "still ended";
  EXPECT_EQ(detail.snippetMenu()->actions().size(), 1);
  EXPECT_EQ(part<QLabel>(&detail, "fontSize")->text(), QString::number(int(settings_->fontSize())));
  // The pane holding the session's view must be the same object, not a new one with the same
  // contents.
  EXPECT_EQ(detail.pane(), pane);
  // Exactly one toolbar: the old one must be gone and not merely covered by the new one.
  EXPECT_EQ(detail.findChildren<QWidget*>(QStringLiteral("toolbar")).size(), 1);

  setCurrentAgentLang(std::nullopt);
  setAgentStringTable(nullptr);
}

// A session has a single view, and the detail shown last is its parent. The test moves it to a
// second detail and back, as happens when a tab is shown alone, then in a split, then alone again.
TEST_F(TerminalDetailTest, ShowingTheTabAgainTakesItsViewBack) {
  shellRuns("sleep 30\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  TerminalDetail alone(&session, settings_, scripts_, [] {});
  alone.show();
  EXPECT_EQ(session.view()->parentWidget(), alone.pane());
  alone.hide();
  {
    // Destroyed at the end of this block while it holds the view. The view belongs to the session
    // and must outlive it.
    TerminalDetail inSplit(&session, settings_, scripts_, [] {});
    inSplit.show();
    EXPECT_EQ(session.view()->parentWidget(), inSplit.pane());
  }
  alone.show();
  EXPECT_EQ(session.view()->parentWidget(), alone.pane());
  EXPECT_TRUE(session.view()->isVisible());
  session.close();
}

}  // namespace
