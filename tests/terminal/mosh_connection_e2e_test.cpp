// The mosh connection pump against a real mosh-server on loopback: typed keys and
// resizes reach the remote shell, its screen comes back, session requests, duplicated
// and rejected datagrams, start failures and closing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brolvane_core/brolvane_session.hpp"
#include "brolvane_core/mosh_udp_transport.hpp"
#include "mosh_server.hpp"
#include "peer_required.hpp"
#include "terminal/MoshConnection.hpp"
#include "terminal/TerminalEmulator.hpp"

using brolvane_core::BrolvaneRole;
using brolvane_core::BrolvaneSession;
using brolvane_core::MoshUdpTransport;

namespace {

// Runs MoshConnection through whole sessions, with a fresh mosh-server for each test. MoshRun
// joins a client session, a UDP transport and an in-memory terminal screen, and its callbacks
// collect output, closed notices and failure texts for the tests to check. UdpHop can sit between
// the two ends, so the client is given the hop's port instead of the server's. Tests start the
// transport first, then push a window size, wait for the prompt and type. Waiting goes through
// runUntil, which keeps the Qt event loop turning on the test thread.
QCoreApplication& moshTestApp() {
  // QCoreApplication keeps references to argc and argv, so both must live as long as the
  // application object, hence static.
  static int argc = 1;
  static char name[] = "terminal_mosh_e2e_tests";
  static char* argv[] = {name, nullptr};
  // Created on the first call and never deleted; Qt allows one application object at a time, so
  // later calls return this one.
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Checks the condition before the clock, so one that already holds returns true without processing
// any events. A condition that never holds turns the call into a plain wait of timeoutMs with the
// event loop running.
bool runUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is queued, so this pause keeps the loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A UDP hop between the client and the server that can send every datagram of the
// server twice, and once put a datagram of its own before the server's first one.
class UdpHop {
 public:
  UdpHop(uint16_t serverPort, bool duplicate, bool injectGarbage)
      : duplicate_(duplicate), inject_(injectGarbage) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back for
    // port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(serverPort);
    ::connect(back_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    // Started last, when both sockets are set up and run() can use them.
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the closes, so run() never polls a closed or reused descriptor. It
  // notices stop_ within about one 50 ms poll timeout.
  ~UdpHop() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const { return port_; }
  // Counts datagrams received from the server; the second copies and the injected one are not
  // included.
  int fromServer() const { return fromServer_; }

 private:
  void run() {
    sockaddr_in client{};
    // Zero means no client has sent anything yet, so there is no address to forward the server's
    // datagrams to.
    socklen_t clientLen = 0;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        // recvfrom overwrites the length, so it is reset for each datagram. The address is
        // refreshed too, and replies go to wherever the client last sent from.
        clientLen = sizeof client;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (n > 0) ::send(back_, buf.data(), size_t(n), 0);
      }
      if ((p[1].revents & POLLIN) && clientLen > 0) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        ++fromServer_;
        auto* to = reinterpret_cast<sockaddr*>(&client);
        // exchange returns the old value and clears it in one step, so the junk goes out at most
        // once, ahead of the first forwarded server datagram.
        if (inject_.exchange(false)) {
          const uint8_t junk[] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
          ::sendto(front_, junk, sizeof junk, 0, to, clientLen);
        }
        ::sendto(front_, buf.data(), size_t(n), 0, to, clientLen);
        if (duplicate_) ::sendto(front_, buf.data(), size_t(n), 0, to, clientLen);
      }
    }
  }

  int front_ = -1;
  int back_ = -1;
  uint16_t port_ = 0;
  bool duplicate_;
  std::atomic<bool> inject_;
  std::atomic<bool> stop_{false};
  std::atomic<int> fromServer_{0};
  std::thread thread_;
};

// One connection with a terminal screen behind it, as the mosh window has it.
struct MoshRun {
  // The callbacks capture this, so a MoshRun must stay at one address for as long as its
  // connection lives.
  MoshRun(const std::vector<uint8_t>& key, const std::string& host, uint16_t port) : screen(24, 80) {
    session = BrolvaneSession::create(key, BrolvaneRole::client);
    EXPECT_TRUE(session);
    connection = std::make_unique<MoshConnection>(
        session, std::make_unique<MoshUdpTransport>(host, port),
        [this](const std::vector<uint8_t>& bytes) {
          ++outputs;
          screen.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        },
        [this] { ++closedNotices; }, [this](const QString& message) { failures.push_back(message); });
  }
  // Starts the transport and waits for the outcome.
  std::optional<QString> start(std::chrono::milliseconds limit = MoshConnection::kStartLimit) {
    // An empty result means the transport started; otherwise it holds the error text. The callback
    // must run once, and a second call during the wait fails the test.
    bool done = false;
    std::optional<QString> error;
    connection->startTransport(
        [&](std::optional<QString> e) {
          EXPECT_FALSE(done) << "started twice";
          done = true;
          error = std::move(e);
        },
        limit);
    EXPECT_TRUE(runUntil([&] { return done; }));
    return error;
  }
  void type(std::string_view keys) {
    connection->send(std::span(reinterpret_cast<const uint8_t*>(keys.data()), keys.size()));
  }
  // Covers the visible rows only, from screenTop down; lines scrolled off the top are not
  // included.
  std::string text() const {
    std::string all;
    for (int r = 0; r < screen.rows(); ++r) all += screen.lineText(screen.screenTop() + r) + "\n";
    return all;
  }
  // Compares the entire line, so the echoed command "$ echo hi" does not count as "hi": a match
  // shows that the shell ran the command.
  bool hasLine(const std::string& line) const {
    for (int r = 0; r < screen.rows(); ++r)
      if (screen.lineText(screen.screenTop() + r) == line) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the connection goes before the screen its output
  // callback writes to.
  TerminalEmulator screen;
  std::shared_ptr<BrolvaneSession> session;
  std::unique_ptr<MoshConnection> connection;
  int outputs = 0;
  int closedNotices = 0;
  std::vector<QString> failures;
};

class MoshConnectionE2E : public ::testing::Test {
 protected:
  // The application object comes first because the connection tests need an event loop.
  void SetUp() override {
    moshTestApp();
    server_ = mosh_e2e::MoshServer::start();
    if (!server_) SKIP_OR_FAIL_UNDER_CI("mosh-server could not be started");
  }
  std::unique_ptr<mosh_e2e::MoshServer> server_;
};

TEST_F(MoshConnectionE2E, TypedKeysAndResizesReachTheRemoteShell) {
  MoshRun run(server_->key(), "127.0.0.1", server_->port());
  ASSERT_EQ(run.start(), std::nullopt);
  EXPECT_TRUE(run.connection->running());
  // Columns come first here, while the emulator takes rows first: 80, 24 matches the screen(24,
  // 80) built in MoshRun.
  run.session->pushResize(80, 24);
  // Nothing typed yet: the pump alone carries the session until the prompt shows.
  ASSERT_TRUE(runUntil([&] { return run.hasLine("$"); })) << run.text();
  run.type("echo hi\r");
  ASSERT_TRUE(runUntil([&] { return run.hasLine("hi"); })) << run.text();

  run.screen.resize(30, 100);
  // The local screen and the remote terminal are resized separately. stty prints rows before
  // columns, so 100 columns by 30 rows must read back as "30 100".
  run.session->pushResize(100, 30);
  run.type("stty size\r");
  EXPECT_TRUE(runUntil([&] { return run.hasLine("30 100"); })) << run.text();
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(run.failures.empty()) << run.failures.front().toStdString();
  EXPECT_EQ(run.closedNotices, 0);

  run.connection->close();
  // Closing a second time must be harmless.
  run.connection->close();
  EXPECT_FALSE(run.connection->running());
  EXPECT_TRUE(run.connection->closed());
}

TEST_F(MoshConnectionE2E, DuplicatedDatagramsAreNoFailure) {
  // Declared before run, so the hop outlives the connection that sends through it.
  UdpHop hop(server_->port(), /*duplicate=*/true, /*injectGarbage=*/false);
  MoshRun run(server_->key(), "127.0.0.1", hop.port());
  ASSERT_EQ(run.start(), std::nullopt);
  run.session->pushResize(80, 24);
  ASSERT_TRUE(runUntil([&] { return run.hasLine("$"); })) << run.text();
  run.type("echo twice\r");
  ASSERT_TRUE(runUntil([&] { return run.hasLine("twice"); })) << run.text();
  // Shows that the session really went through the hop and did not bypass it.
  EXPECT_GT(hop.fromServer(), 0);
  EXPECT_TRUE(run.failures.empty()) << run.failures.front().toStdString();
}

TEST_F(MoshConnectionE2E, ARejectedDatagramIsReportedAndTheConnectionGoesOn) {
  UdpHop hop(server_->port(), /*duplicate=*/false, /*injectGarbage=*/true);
  MoshRun run(server_->key(), "127.0.0.1", hop.port());
  ASSERT_EQ(run.start(), std::nullopt);
  run.session->pushResize(80, 24);
  // The junk precedes the first server datagram, so its failure is awaited before the prompt.
  ASSERT_TRUE(runUntil([&] { return !run.failures.empty(); }));
  EXPECT_TRUE(run.failures.front().startsWith(QStringLiteral("ingest: "))) << run.failures.front().toStdString();
  ASSERT_TRUE(runUntil([&] { return run.hasLine("$"); })) << run.text();
  run.type("echo still\r");
  EXPECT_TRUE(runUntil([&] { return run.hasLine("still"); })) << run.text();
  // Exactly one failure: the junk is reported once, and the genuine datagrams after it add none.
  EXPECT_EQ(run.failures.size(), 1u);
}

TEST_F(MoshConnectionE2E, CloseAndSuspendRequestsAreClosedNotices) {
  MoshRun run(server_->key(), "127.0.0.1", server_->port());
  ASSERT_EQ(run.start(), std::nullopt);
  run.session->pushResize(80, 24);
  ASSERT_TRUE(runUntil([&] { return run.hasLine("$"); })) << run.text();
  run.type("\x1e.");  // Ctrl-^ .
  // Checked without runUntil, so the notice has to arrive before send() returns.
  EXPECT_EQ(run.closedNotices, 1);
  run.type("\x1e\x1a");  // Ctrl-^ Ctrl-Z
  EXPECT_EQ(run.closedNotices, 2);
  // The connection keeps running: only its owner closes it.
  run.type("echo after\r");
  EXPECT_TRUE(runUntil([&] { return run.hasLine("after"); })) << run.text();
}

TEST_F(MoshConnectionE2E, AStartThatFailsReportsOnceAndNothingAfter) {
  // The .invalid top-level domain is reserved and never resolves, so the start fails at the name
  // lookup.
  MoshRun run(server_->key(), "nowhere.invalid", 60001);
  const std::optional<QString> error = run.start();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->isEmpty());
  EXPECT_FALSE(run.connection->running());
  run.connection->close();
  // Keeps the event loop running for 300 ms so that a late report would still be caught; the false
  // result is expected and ignored.
  runUntil([] { return false; }, 300);
  EXPECT_TRUE(run.failures.empty()) << "a connection that never started reports nothing more";
}

TEST_F(MoshConnectionE2E, CloseDuringTheStartFailsIt) {
  MoshRun run(server_->key(), "127.0.0.1", server_->port());
  bool done = false;
  std::optional<QString> error;
  // Called directly because MoshRun::start() waits for the outcome and would leave no moment to
  // close in between.
  run.connection->startTransport([&](std::optional<QString> e) {
    done = true;
    error = std::move(e);
  });
  run.connection->close();
  // Closing must not swallow the outcome: the start callback still has to run.
  ASSERT_TRUE(runUntil([&] { return done; }));
  // Either the transport was ready before the close was seen, or the start failed with
  // the cancellation: never a running pump after close.
  EXPECT_FALSE(run.connection->running());
  if (error) {
    EXPECT_FALSE(error->isEmpty());
  }
}

}  // namespace
