// Forwarding rules saved through the forwarding sheet, read back from the store and
// handed as arguments to the system OpenSSH client against the sshd fixture: a -L rule
// reaches a TCP server behind sshd, a -R rule one on this side, and 256 MiB pass a -L
// rule intact (its rate is printed beside plain loopback TCP).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QtTestEnvironment.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/hosts/TunnelsSheet.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {

// 268435456 bytes, a whole number (2048) of the 131072-byte blocks that serve() writes, so the
// stream ends on exactly this count and fwdBulk() can compare for equality.
constexpr uint64_t kBulkBytes = 256ull << 20;

// The byte stream every bulk connection carries: 64-bit words of a xorshift sequence.
struct FwdStream {
  // Must not be zero, since xorshift maps zero to zero for ever. Sender and receiver both start
  // from this seed, so the receiver recomputes the expected words instead of holding a copy of the
  // stream.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Per connection: the first byte read chooses the reply, "g" a greeting, "b" the bulk stream.
class FwdServer {
 public:
  FwdServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port at bind(), and getsockname() reads it
    // back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (!*stop_) {
        // The wait is cut into 50 ms slices so that the loop notices *stop_ soon; a plain blocking
        // accept would keep the destructor's join() waiting for one more client.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A thread per connection lets a long bulk stream run while others are accepted. It is
        // detached and may outlive the server, so it holds its own share of the flag and nothing
        // of `this`.
        std::thread([stop = stop_, c] { serve(c, *stop); }).detach();
      }
    });
  }
  ~FwdServer() {
    *stop_ = true;
    // Joined before fd_ is closed, so the accept loop cannot poll a descriptor that is already
    // gone.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Owns `c` and closes it on every path. That close is also the end-of-data mark on which both
  // readers, fwdGreeting() and fwdBulk(), finish.
  static void serve(int c, const std::atomic<bool>& stop) {
    char what = 0;
    pollfd p{c, POLLIN, 0};
    // A client that sends nothing for 30 s is closed without a reply.
    if (::poll(&p, 1, 30000) > 0 && ::read(c, &what, 1) == 1) {
      if (what == 'g') {
        const char greeting[] = "forwarded-ok\n";
        (void)!::write(c, greeting, sizeof greeting - 1);
      } else if (what == 'b') {
        FwdStream s;
        std::vector<uint64_t> buf(1 << 14);
        // The stop flag is looked at between blocks of 16384 words, so a block once begun is
        // written out first.
        for (uint64_t sent = 0; sent < kBulkBytes && !stop;) {
          for (auto& w : buf) w = s.next();
          const char* at = reinterpret_cast<const char*>(buf.data());
          size_t left = buf.size() * 8;
          // write() may take only part of the block; the rest has to follow from where it stopped,
          // or the receiver's words would no longer line up.
          while (left > 0) {
            ssize_t n = ::write(c, at, left);
            if (n <= 0) goto done;
            at += n;
            left -= size_t(n);
          }
          sent += buf.size() * 8;
        }
      }
    }
  done:
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

int fwdConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or stays silent for 5 s. A refused connection and one closed without
// data both give an empty string, which the test takes as "not forwarded yet" and tries again.
std::string fwdGreeting(uint16_t port) {
  const int fd = fwdConnect(port);
  if (fd < 0) return {};
  (void)!::write(fd, "g", 1);
  std::string out;
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

struct BulkResult {
  uint64_t bytes = 0;
  bool intact = false;
  double seconds = 0;
};

// The clock starts after the connection is made and covers generating and comparing the words as
// well as moving them, so the rates are for comparing two runs, not for the bare transport.
BulkResult fwdBulk(uint16_t port) {
  BulkResult r;
  const int fd = fwdConnect(port);
  if (fd < 0) return r;
  const auto start = std::chrono::steady_clock::now();
  (void)!::write(fd, "b", 1);
  FwdStream s;
  std::vector<uint64_t> buf(1 << 14);
  bool same = true;
  size_t carry = 0;  // bytes of a partial word kept at the front of buf
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char* bytes = reinterpret_cast<char*>(buf.data());
    // New bytes go behind the partial word. Reads of 10 and then 14 bytes: the first gives one
    // word and carry 2, the second makes 16 bytes, two words and carry 0. The carry is at most 7,
    // so there is always room to read.
    const ssize_t n = ::read(fd, bytes + carry, buf.size() * 8 - carry);
    if (n <= 0) break;
    r.bytes += uint64_t(n);
    const size_t have = carry + size_t(n);
    const size_t words = have / 8;
    for (size_t i = 0; i < words; ++i)
      if (buf[i] != s.next()) same = false;
    carry = have % 8;
    if (carry) std::memmove(bytes, bytes + words * 8, carry);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // All three are needed: a stream cut short on a word boundary has matching words and no carry,
  // and only the byte count shows the loss.
  r.intact = same && carry == 0 && r.bytes == kBulkBytes;
  ::close(fd);
  return r;
}

// setText() emits textChanged but not textEdited, which Qt keeps for a user's typing, so the
// signal is emitted by hand for slots that listen to it.
void fwdType(QLineEdit* field, const QString& text) {
  field->setText(text);
  emit field->textEdited(text);
}

// Runs /usr/bin/ssh with `args`; stopped by pid at the end of the test.
class OpenSshClient {
 public:
  // `args` starts with the program name, as argv[0]. The child reads from /dev/null but keeps the
  // test's output and error streams, so ssh's messages appear in the test log. If execv() fails,
  // _exit() ends the child without running the test process's exit handlers.
  explicit OpenSshClient(const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::execv("/usr/bin/ssh", argv.data());
      ::_exit(127);
    }
  }
  ~OpenSshClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // With WNOHANG, waitpid() returns 0 only while the child has not ended.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(SshForwarding, SheetRulesReachServersBothWaysAndCarry256MiBIntact) {
  qtTestApp();
  auto& env = sshd_fixture::Environment::get();
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString();
  {
    // The temporary stream is closed at the end of this statement, so the key is written before
    // its mode changes. ssh refuses a private key that others can read.
    std::ofstream(d + "/key") << env.user->keys.ed25519;
    ::chmod((d + "/key").c_str(), 0600);
  }
  // The scanned key becomes known_hosts, without which StrictHostKeyChecking=yes would refuse the
  // fixture.
  auto scan = sshd_fixture::run("ssh-keyscan -t ed25519 -p " + std::to_string(env.target->port()) +
                                " 127.0.0.1 2>/dev/null");
  ASSERT_NE(scan.output.find("ssh-ed25519"), std::string::npos) << scan.output;
  std::ofstream(d + "/known_hosts") << scan.output;

  FwdServer behindSshd;  // reached from the server's side
  FwdServer onThisSide;  // reached from this side
  const uint16_t localBind = sshd_fixture::closed_port();
  const uint16_t remoteBind = sshd_fixture::closed_port();

  auto defaults = UserDefaults::open(dir.filePath(QStringLiteral("d.json")));
  TunnelStore store(defaults);
  SyncHost host = SyncHost::blank();
  host.hostname = "127.0.0.1";
  {
    TunnelsSheet sheet(host, &store);
    sheet.show();
    sheet.addRule();
    sheet.addRule();
    QApplication::processEvents();
    auto rows = sheet.findChildren<TunnelRow*>();
    ASSERT_EQ(rows.size(), 2);
    fwdType(rows[0]->findChild<QLineEdit*>(QStringLiteral("bindPort")), QString::number(localBind));
    fwdType(rows[0]->findChild<QLineEdit*>(QStringLiteral("host")), QStringLiteral("127.0.0.1"));
    fwdType(rows[0]->findChild<QLineEdit*>(QStringLiteral("hostPort")), QString::number(behindSshd.port()));
    auto* kind = rows[1]->findChild<QComboBox*>(QStringLiteral("kind"));
    kind->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated, which Qt sends only for a user's choice.
    emit kind->activated(1);
    fwdType(rows[1]->findChild<QLineEdit*>(QStringLiteral("bindPort")), QString::number(remoteBind));
    fwdType(rows[1]->findChild<QLineEdit*>(QStringLiteral("host")), QStringLiteral("127.0.0.1"));
    fwdType(rows[1]->findChild<QLineEdit*>(QStringLiteral("hostPort")), QString::number(onThisSide.port()));
    sheet.findChild<QPushButton*>(QStringLiteral("save"))->click();
  }
  TunnelStore reread(UserDefaults::open(dir.filePath(QStringLiteral("d.json"))));
  const auto rules = reread.rules(host);
  ASSERT_EQ(rules.size(), 2u);

  // The user's own configuration and agent keys are kept out, and BatchMode makes ssh fail where
  // it would prompt. ExitOnForwardFailure ends ssh when a forwarding port cannot be bound, which
  // stops the wait below early.
  std::vector<std::string> args = {"ssh", "-F", "/dev/null", "-i", d + "/key", "-o", "IdentitiesOnly=yes",
                                   "-o", "UserKnownHostsFile=" + d + "/known_hosts", "-o", "StrictHostKeyChecking=yes",
                                   "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                                   "-p", std::to_string(env.target->port()), "-N"};
  for (const auto& r : rules)
    for (const auto& a : r.sshArgs()) args.push_back(a.toStdString());
  args.push_back("--");
  args.push_back(env.user->name + "@127.0.0.1");
  // Declared after the servers and the directory, so it is destroyed, and ssh stopped, before
  // them.
  OpenSshClient ssh(args);

  std::string local;
  std::string remote;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // ssh needs time to log in and bind, and a refused connection returns at once, hence the retries
  // with a pause. A greeting already received is not asked for again.
  while ((local.empty() || remote.empty()) && std::chrono::steady_clock::now() < until && ssh.running()) {
    if (local.empty()) local = fwdGreeting(localBind);
    if (remote.empty()) remote = fwdGreeting(remoteBind);
    if (local.empty() || remote.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(local, "forwarded-ok\n");
  EXPECT_EQ(remote, "forwarded-ok\n");

  const BulkResult through = fwdBulk(localBind);
  EXPECT_TRUE(through.intact) << through.bytes << " bytes";
  // The same server and checks without ssh between, as the yardstick for the first rate.
  const BulkResult plain = fwdBulk(behindSshd.port());
  EXPECT_TRUE(plain.intact) << plain.bytes << " bytes";
  std::printf("256 MiB through -L: %.1f MB/s; plain loopback TCP: %.1f MB/s\n",
              double(through.bytes) / through.seconds / 1e6, double(plain.bytes) / plain.seconds / 1e6);
  RecordProperty("forward_mb_s", std::to_string(double(through.bytes) / through.seconds / 1e6));
  RecordProperty("loopback_mb_s", std::to_string(double(plain.bytes) / plain.seconds / 1e6));
}
