// Real programs in a pseudo-terminal behind the view.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "TerminalQtTestSupport.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/LocalShell.hpp"
#include "terminal/TerminalCursorClick.hpp"

namespace {

// Records what the view reports to its delegate. The screen text is copied inside
// processTerminated, so a test can tell which output had already been shown when the end was
// reported, and not just what arrived later.
struct ProcessEvents final : LocalProcessTerminalViewDelegate {
  std::vector<QString> titles;
  // Holds the exit code of a program that exited, such as 0, 3 or 127, and nullopt for one that
  // was killed by a signal.
  std::vector<std::optional<int>> ends;
  std::string screenAtEnd;
  // Columns come first, then rows, the reverse of the order that stty prints.
  std::vector<std::pair<int, int>> sizes;
  void setTerminalTitle(LocalProcessTerminalView&, const QString& t) override { titles.push_back(t); }
  void processTerminated(LocalProcessTerminalView& v, std::optional<int> code) override {
    ends.push_back(code);
    for (int r = 0; r < v.rows(); ++r) screenAtEnd += v.terminal().lineText(v.terminal().screenTop() + r) + "\n";
  }
  void sizeChanged(LocalProcessTerminalView&, int c, int r) override { sizes.emplace_back(c, r); }
};

// Stands in for the desktop, so that links and clipboard text are recorded and do not leave the
// test.
struct FakeDesktop final : TerminalDesktopServices {
  std::vector<QString> opened;
  std::vector<QString> copied;
  void openUrl(const QString& url) override { opened.push_back(url); }
  void setClipboardText(const QString& text) override { copied.push_back(text); }
  void beep() override {}
};

// The view is given the address of the events, so they must outlive it. The tests declare the
// events first, which makes them go last.
std::unique_ptr<LocalProcessTerminalView> makeLocalView(ProcessEvents& events) {
  terminalTestApp();
  auto view = std::make_unique<LocalProcessTerminalView>(QRect(0, 0, 800, 500));
  TerminalViewOptions options;
  options.font = terminalTestFont();
  view->setOptions(options);
  view->setProcessDelegate(&events);
  view->show();
  return view;
}

// All text of the terminal: scroll-back and screen.
std::string allText(const TerminalView& v) {
  std::string out;
  const auto& t = v.terminal();
  // Line numbers run from firstLine, which need not be 0, up to but not including endLine.
  for (int64_t l = t.firstLine(); l < t.endLine(); ++l) out += t.lineText(l) + "\n";
  return out;
}

QStringList shArgs(const char* script) { return {QStringLiteral("-c"), QString::fromUtf8(script)}; }

TEST(LocalProcessTerminalView, TitleOutputThenTheEnd) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  // The shell's printf turns \033 and \007 into the bytes of an OSC 0 sequence, which sets the
  // title to T and leaves nothing on the screen.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"), shArgs("printf '\\033]0;T\\007'; echo hi"),
                                 LocalProcessTerminalView::standardEnvironment()));
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
  EXPECT_EQ(events.titles, std::vector<QString>{QStringLiteral("T")});
  EXPECT_EQ(events.ends, std::vector<std::optional<int>>{0});
  EXPECT_NE(events.screenAtEnd.find("hi\n"), std::string::npos) << events.screenAtEnd;
  EXPECT_FALSE(view->running());
}

TEST(LocalProcessTerminalView, AllOutputIsShownBeforeTheEnd) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  // a burst much larger than the terminal's buffer, written just before exiting
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"),
                                 shArgs("i=0; while [ $i -lt 3000 ]; do echo \"row $i of the burst\"; i=$((i+1)); done; "
                                        "printf 'LAST LINE'"),
                                 {}));
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }, 30000));
  // The last line has to be on the screen at the moment the end is reported, so output still
  // waiting in the view must be shown before the delegate is told.
  EXPECT_NE(events.screenAtEnd.find("LAST LINE"), std::string::npos) << events.screenAtEnd;
  EXPECT_NE(allText(*view).find("row 2999 of the burst"), std::string::npos);
}

// The program prints its own argument list and environment from /proc, where entries end in a NUL
// that tr turns into a bar. $$ stays the shell's pid although tr is a child, and environ shows
// what the shell was started with, not what it set later.
TEST(LocalProcessTerminalView, ExactArgumentsEnvironmentAndDirectory) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"),
                                 shArgs("tr '\\0' '|' </proc/$$/cmdline; echo; tr '\\0' '|' </proc/$$/environ; echo; pwd"),
                                 {QStringLiteral("ONLY=this"), QStringLiteral("AND=that one")}));
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
  const std::string text = allText(*view);
  EXPECT_NE(text.find("/bin/sh|-c|tr "), std::string::npos) << text;
  // The newline comes from the echo after tr, so a match proves that no variable follows AND.
  EXPECT_NE(text.find("ONLY=this|AND=that one|\n"), std::string::npos) << text;
  // No directory was given to startProcess, so the program runs in the test's own.
  EXPECT_NE(text.find(QDir::currentPath().toStdString() + "\n"), std::string::npos) << text;
}

// The test changes the environment of the whole process. Its checks are non-fatal, so the
// restoring loop at the end runs even after a failure.
TEST(LocalProcessTerminalView, StandardEnvironmentPassesTheDesktopSessionsVariablesOnly) {
  // What the desktop session gives the application, and what stays with it.
  const std::pair<const char*, const char*> passed[] = {
      {"LOGNAME", "tester"},
      {"USER", "tester"},
      {"HOME", "/home/tester"},
      {"DISPLAY", ":7"},
      {"LC_TYPE", "x"},
      {"SSH_AUTH_SOCK", "/run/user/1000/ssh-agent.socket"},
      {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_CONFIG_HOME", "/home/tester/.config"},
      {"XDG_DATA_HOME", "/home/tester/.local/share"},
      {"XDG_CACHE_HOME", "/home/tester/.cache"},
      {"XDG_STATE_HOME", "/home/tester/.local/state"},
      {"XDG_CONFIG_DIRS", "/etc/xdg"},
      {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
  };
  // Names that must not be handed on. Only the secret is set by the test; the others are looked
  // for whatever the surrounding environment holds.
  const char* kept[] = {"SHELL", "PATH", "BROLVURN_TEST_SECRET", "LD_PRELOAD"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : passed) {
    const char* old = getenv(name);
    // The old value is copied because setenv may invalidate the pointer from getenv. The optional
    // keeps a variable that was unset apart from one that was empty.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value, 1);
  }
  setenv("BROLVURN_TEST_SECRET", "hush", 1);
  const QStringList env = LocalProcessTerminalView::standardEnvironment();
  EXPECT_TRUE(env.contains(QStringLiteral("TERM=xterm-256color")));
  EXPECT_TRUE(env.contains(QStringLiteral("COLORTERM=truecolor")));
  EXPECT_TRUE(env.contains(QStringLiteral("LANG=en_US.UTF-8")) || env.contains(QStringLiteral("LANG=C.UTF-8")));
  for (const auto& [name, value] : passed)
    EXPECT_TRUE(env.contains(QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLatin1(value))) << name;
  for (const QString& e : env)
    for (const char* name : kept) EXPECT_FALSE(e.startsWith(QString::fromLatin1(name) + QLatin1Char('='))) << e.toStdString();
  // TERM, COLORTERM and LANG plus the 16 passed variables make 19 entries. The exact count also
  // catches a variable that is in neither list.
  EXPECT_EQ(env.size(), 3 + static_cast<qsizetype>(std::size(passed)));
  unsetenv("BROLVURN_TEST_SECRET");
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

TEST(LocalProcessTerminalView, SttySizeFollowsResizes) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  // Each line read makes the shell print the terminal size as the kernel knows it, so the test can
  // ask again after a resize.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"), shArgs("while read l; do stty size; done"), {}));
  auto sizeShown = [&](int rows, int cols) {
    const std::string want = std::to_string(rows) + " " + std::to_string(cols);
    return waitUntil([&] { return allText(*view).find(want) != std::string::npos; });
  };
  // The terminal's line discipline turns the carriage return into a newline, which ends the read.
  view->send("\r");
  EXPECT_TRUE(sizeShown(view->rows(), view->cols())) << allText(*view);
  const QSize cell = view->cellSize();
  // Seven columns and five rows less change both numbers, so the size wanted next is not the one
  // already on the screen. The view is visible, so Qt delivers the resize within this call and the
  // delegate can be checked right after it.
  view->resize(view->width() - 7 * cell.width(), view->height() - 5 * cell.height());
  ASSERT_FALSE(events.sizes.empty());
  EXPECT_EQ(events.sizes.back(), std::make_pair(view->cols(), view->rows()));
  view->send("\r");
  EXPECT_TRUE(sizeShown(view->rows(), view->cols())) << allText(*view);
  // The loop in the script would go on waiting for input, so the program has to be ended from
  // outside.
  view->terminate();
  EXPECT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
}

TEST(LocalProcessTerminalView, TerminateSendsHangupThenKill) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"), shArgs("trap '' HUP; echo ready; while :; do sleep 1; done"), {}));
  // The word appears only after the trap is set. A hang-up sent earlier would end the shell at
  // once, and the time measured below would be too short.
  ASSERT_TRUE(waitUntil([&] { return allText(*view).find("ready") != std::string::npos; }));
  QElapsedTimer t;
  t.start();
  view->terminate();
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
  EXPECT_GE(t.elapsed(), 1900);  // the hang-up was ignored; the kill came 2 s later
  // A program ended by a signal has no exit code to report.
  EXPECT_EQ(events.ends.back(), std::nullopt);

  // a program that does not ignore it ends at once
  events.ends.clear();
  // The same view starts a second program once the first has ended.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}));
  view->terminate();
  // The limit of 1.5 s is shorter than the 2 s before the kill, so an end within it is the work of
  // the hang-up.
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }, 1500));
}

// The shell ignores the hang-up, so destroying the view has to lead to a kill, and someone must
// still collect the child after the view is gone.
TEST(LocalProcessTerminalView, ChildOfADestroyedViewIsReaped) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"), shArgs("trap '' HUP; while :; do sleep 1; done"), {}));
  // The pid is read now because the view is gone by the time it is needed.
  const pid_t pid = view->processId();
  ASSERT_GT(pid, 0);
  view.reset();
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  // A zombie keeps its /proc entry until its parent has waited for it, so a failing stat proves
  // that the child was both ended and reaped. Six seconds leave room for the 2 s between hang-up
  // and kill.
  EXPECT_TRUE(waitUntil([&] { return stat(proc.c_str(), &st) != 0; }, 6000)) << "still there (or a zombie)";
  // A destroyed view must not call its delegate.
  EXPECT_TRUE(events.ends.empty());
}

TEST(LocalProcessTerminalView, AProgramThatCannotRunSaysWhy) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  // Starting succeeds even though the path does not exist. The failure comes back as text in the
  // terminal and as exit code 127, the shells' usual code for a command not found.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/nonexistent/program"), {}, {}));
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
  EXPECT_EQ(events.ends.back(), 127);
  EXPECT_NE(allText(*view).find("cannot execute /nonexistent/program: No such file or directory"), std::string::npos)
      << allText(*view);
}

TEST(LocalProcessTerminalView, FloodStaysBoundedAndAnInterruptGetsThrough) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  // The shell runs its trap only after yes, its foreground child, has ended. The exit code 3
  // therefore shows that the interrupt reached both of them.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"),
                                 shArgs("trap 'echo; echo INTERRUPTED; exit 3' INT; yes 'flooding the terminal'"), {}));
  size_t maxPending = 0;
  QElapsedTimer t;
  t.start();
  // Used here to run the event loop for 1.5 s. The condition is also the probe: each time it is
  // polled it notes the largest backlog so far.
  waitUntil([&] {
    maxPending = std::max(maxPending, view->pendingOutputBytes());
    return t.elapsed() > 1500;
  });
  // The backlog has to stay below 1 MiB (1,048,576 bytes), however fast the program writes.
  EXPECT_LT(maxPending, 1u << 20);
  // The byte is Ctrl-C. The terminal's line discipline turns it into SIGINT for the foreground
  // process group.
  view->send("\x03");
  ASSERT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
  EXPECT_EQ(events.ends.back(), 3);
  EXPECT_NE(events.screenAtEnd.find("INTERRUPTED"), std::string::npos);
}

TEST(LocalProcessTerminalView, LinksAndClipboardUseTheDesktop) {
  ProcessEvents events;
  FakeDesktop desktop;
  auto view = makeLocalView(events);
  view->setDesktopServices(&desktop);
  // OSC 52 carries base64 text for the clipboard, and OSC 8 wraps the word that follows in a link.
  // The sleep keeps the program alive while the link is clicked.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/sh"),
                                 shArgs("printf '\\033]52;c;Y29waWVk\\007\\033]8;;http://example.com/\\007link\\033]8;;\\007\\n'; "
                                        "sleep 30"),
                                 {}));
  ASSERT_TRUE(waitUntil([&] { return allText(*view).find("link") != std::string::npos; }));
  EXPECT_EQ(desktop.copied, std::vector<QString>{QStringLiteral("copied")});
  // Showing a link opens nothing; that takes the click with Ctrl below.
  EXPECT_TRUE(desktop.opened.empty());
  const QSize cell = view->cellSize();
  // The point lies just inside the second column of the first row, on the i of "link".
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, QPoint(cell.width() + 2, cell.height() / 2));
  EXPECT_EQ(desktop.opened, std::vector<QString>{QStringLiteral("http://example.com/")});
  view->terminate();
  EXPECT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
}

TEST(LocalProcessTerminalView, AltClickMovesTheShellCursor) {
  ProcessEvents events;
  auto view = makeLocalView(events);
  new OptionClickCursorRecognizer(view.get());
  // Without the startup files and with a fixed PS1, the prompt is "$ " on every machine, and the
  // column worked out below depends on that.
  ASSERT_TRUE(view->startProcess(QStringLiteral("/bin/bash"),
                                 {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")},
                                 {QStringLiteral("PS1=$ "), QStringLiteral("TERM=xterm-256color"),
                                  QStringLiteral("HOME=") + QDir::tempPath()}));
  ASSERT_TRUE(waitUntil([&] { return view->terminal().lineText(view->terminal().screenTop()).starts_with("$"); }));
  view->send("echo abcdef");
  ASSERT_TRUE(waitUntil([&] { return allText(*view).find("$ echo abcdef") != std::string::npos; }));
  // Handles output that is still waiting, so that the cursor row read below is up to date.
  view->processPendingOutput();
  // "$ echo abcdef": the c is in column 9
  const QSize cell = view->cellSize();
  const int row = view->terminal().cursor().row;
  // Half a cell is added in both directions to hit the middle of the cell: 9.5 cell widths from
  // the left is column 9.
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::AltModifier,
                    QPoint(9 * cell.width() + cell.width() / 2, row * cell.height() + cell.height() / 2));
  // The cursor starts at column 13, behind the 13 characters of the line, and moves only once the
  // shell has answered, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return view->terminal().cursor().col == 9; })) << view->terminal().cursor().col;
  EXPECT_FALSE(view->terminal().hasSelection());  // the click never reached the view
  view->send("X\r");
  // The X goes in before the c. The newlines on both sides match only the command's output, since
  // the typed line has "$ echo " in front of the word.
  EXPECT_TRUE(waitUntil([&] { return allText(*view).find("\nabXcdef\n") != std::string::npos; })) << allText(*view);
  view->send("exit\r");
  EXPECT_TRUE(waitUntil([&] { return !events.ends.empty(); }));
}

TEST(LocalShell, ShellVariableThenPasswdThenBinSh) {
  const char* saved = getenv("SHELL");
  // Copied before setenv, which may invalidate the pointer.
  const std::string keep = saved ? saved : "";
  setenv("SHELL", "/some/shell", 1);
  EXPECT_EQ(loginShellPath(), "/some/shell");
  unsetenv("SHELL");
  // With SHELL unset the path depends on the machine, so only its form is checked: not empty, and
  // absolute.
  const std::string shell = loginShellPath();
  EXPECT_FALSE(shell.empty());
  EXPECT_EQ(shell.front(), '/');
  // If SHELL was not set at the start, the unsetenv above has already put that state back.
  if (saved) setenv("SHELL", keep.c_str(), 1);
}

}  // namespace
