// The process-level services of the interactive application: one instance per user,
// termination signals, the clipboard and the address opener.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "QtTestEnvironment.hpp"
#include "app/SingleInstance.hpp"
#include "app/UnixSignalPipe.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/urls/UrlOpener.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or 5 s.
template <class Pred>
bool spinUntil(Pred done) {
  QElapsedTimer t;
  // The limit counts from here; a claim that waits inside a test has to time out sooner, as the 3
  // s one does, to report its own result.
  t.start();
  while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asks once more, so a condition met during the last pass still counts after the time is up. The
  // predicate must therefore be repeatable.
  return done();
}

// Each test gets a fresh fixture and so its own directory, which keeps the lock and socket of one
// test out of the next.
class AppServices : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an unusable
    // path.
    ASSERT_TRUE(dir.isValid());
  }
  QTemporaryDir dir;
};

TEST_F(AppServices, ASecondStartActivatesTheFirstInstance) {
  SingleInstance first(dir.path());
  int activations = 0;
  QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
  // Claimed before the thread starts; otherwise the second start could become the primary.
  ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary) << qPrintable(first.error());

  // The second start blocks while it asks; the first answers from its event loop.
  auto second = std::async(std::launch::async, [path = dir.path()] {
    SingleInstance s(path);
    return s.claim(3s);
  });
  // Polls with a zero wait because blocking in get() here would stop the event loop that the first
  // instance answers from.
  ASSERT_TRUE(spinUntil([&] { return second.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(second.get(), SingleInstance::Outcome::activated);
  // The second start can finish before the signal is delivered here, so the loop runs on.
  EXPECT_TRUE(spinUntil([&] { return activations == 1; }));
}

TEST_F(AppServices, ASocketLeftByACrashedInstanceIsReplaced) {
  // This temporary only supplies the path and makes no claim.
  const QString path = SingleInstance(dir.path()).socketPath();
  // A bound socket nobody listens on, as a killed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", qPrintable(path));
  // bind() creates the socket file, and closing the descriptor does not remove it, so the path
  // stays occupied.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  SingleInstance instance(dir.path());
  EXPECT_EQ(instance.claim(1s), SingleInstance::Outcome::primary) << qPrintable(instance.error());
}

TEST_F(AppServices, AnInstanceThatDoesNotAnswerIsAFailureNotASecondInstance) {
  // Listening lets a connection succeed, but nothing here writes a reply, so the claim runs into
  // its 300 ms limit.
  QLocalServer silent;
  ASSERT_TRUE(silent.listen(SingleInstance(dir.path()).socketPath()));
  auto claim = std::async(std::launch::async, [path = dir.path()] {
    SingleInstance s(path);
    const auto outcome = s.claim(300ms);
    // The error is read before s is destroyed at the end of the lambda.
    return std::make_pair(outcome, s.error());
  });
  ASSERT_TRUE(spinUntil([&] { return claim.wait_for(0s) == std::future_status::ready; }));
  const auto [outcome, error] = claim.get();
  EXPECT_EQ(outcome, SingleInstance::Outcome::failed);
  EXPECT_TRUE(error.contains(QStringLiteral("did not answer"))) << qPrintable(error);
}

TEST_F(AppServices, AStartThatCannotTakeTheLockFails) {
  QLockFile other(dir.filePath(QStringLiteral("brol-vurn-agent.lock")));
  ASSERT_TRUE(other.tryLock(0));
  auto claim = std::async(std::launch::async, [path = dir.path()] {
    SingleInstance s(path);
    return s.claim(200ms);
  });
  // get() may block the main thread here, since no event loop has to answer this claim.
  EXPECT_EQ(claim.get(), SingleInstance::Outcome::failed);
}

TEST_F(AppServices, TerminationSignalsArriveOnTheMainThreadAndHandlersComeBack) {
  struct sigaction mine {};
  // Ignoring differs from the default action, so the last check can tell a restored handler from
  // one merely reset.
  mine.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR2, &mine, &before), 0);
  {
    UnixSignalPipe pipe({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(pipe.ok());
    std::vector<int> received;
    QObject::connect(&pipe, &UnixSignalPipe::received, [&](int n) { received.push_back(n); });
    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    EXPECT_TRUE(spinUntil([&] { return received.size() == 2; }));
    // Delivery follows the order of raising, not the order given to the constructor.
    EXPECT_EQ(received, (std::vector<int>{SIGUSR2, SIGUSR1}));
    // A second pipe in the same process installs nothing.
    UnixSignalPipe second({SIGUSR1});
    EXPECT_FALSE(second.ok());
  }
  struct sigaction after {};
  // A null new action only reads the current one, after the scope's end has destroyed the pipe.
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGUSR2, &before, nullptr);
}

TEST_F(AppServices, ClipboardCopyReplacesEverythingItHeld) {
  auto* rich = new QMimeData;
  rich->setHtml(QStringLiteral("<b>old</b>"));
  rich->setText(QStringLiteral("old"));
  // The clipboard takes ownership of rich, so the test does not delete it.
  QGuiApplication::clipboard()->setMimeData(rich);
  QtClipboard clipboard;
  clipboard.setText(QStringLiteral("vurnpair:1:192.168.1.20:4859"));
  EXPECT_EQ(clipboard.text(), QStringLiteral("vurnpair:1:192.168.1.20:4859"));
  EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());
}

TEST_F(AppServices, OnlyWebAndMailAddressesAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://developers.cloudflare.com/calls/turn/", true},
      {"http://example.com/download", true},
      {"mailto:support@example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"file:///etc/passwd", false},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", false},
      {"javascript:alert(1)", false},
      {"application.desktop", false},
      {"https://", false},
      {"mailto:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopUrlOpener::allowed(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
  QStringList logged;
  // The callback holds a reference to logged, which is declared first and so outlives the opener.
  DesktopUrlOpener opener([&](const QString& line) { logged << line; });
  EXPECT_FALSE(opener.open(QUrl(QStringLiteral("file:///etc/passwd"))));
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith(QStringLiteral("brol-vurn: not opening a file: address")));
}

}  // namespace
