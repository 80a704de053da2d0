// The SFTP browser's transfers and listing. 64 MiB down and up through the browser's
// model over the client bindings, beside OpenSSH's sftp (whole program, login time
// subtracted), against one sshd serving SFTP itself: on loopback (argument 0; there also
// beside the bare bindings' sequential 32 KiB calls, and with the CPU seconds each spent:
// this process's for the browser, the sftp and ssh processes' for OpenSSH), and through a
// relay of this benchmark that delays each direction by the argument in milliseconds. And
// 100 000 entries arranged and put into the shown list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QListView>
#include <QTemporaryDir>
#include <QTimer>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "DelayRelay.hpp"
#include "sshd_fixture.hpp"
#include "terminal/sftp/SftpBrowserModel.hpp"
#include "terminal/sftp/SftpBrowserView.hpp"

namespace {

namespace fs = std::filesystem;
namespace bb = brolvane_bootstrap;
using Clock = std::chrono::steady_clock;
// Measures transfers of this many bytes (67108864) and the filling of a list view. A server set up
// once holds the test files; each transfer benchmark connects a browser model to it, directly or
// through the relay, and hands threeWay one callable per contender. Such a callable returns
// seconds, or a negative number on failure, which ends the benchmark with an error. Model work is
// started by a call and then awaited in an event loop, so the QApplication must exist first.
constexpr int64_t kBytes = 64 << 20;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds (user and system) of this process (RUSAGE_SELF) or of its ended children.
double cpuSeconds(int who) {
  // Zeroed, so a call that fails counts as 0 seconds.
  rusage u{};
  ::getrusage(who, &u);
  // 2 s and 500000 µs become 2.5.
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One transfer of OpenSSH's sftp: its time and CPU seconds, login left out of both.
struct OpensshRun {
  // Negative until a run succeeds, so a default-made value stands for a failed run.
  double seconds = -1;
  double cpu = 0;
};

// Made on the first call and never deleted. The platform variable is set before construction,
// which is when Qt reads it, and argc and argv are static because QApplication keeps referring to
// them.
QApplication& benchApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_sftp_browser";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

struct Server {
  std::unique_ptr<sshd_fixture::Sshd> sshd;
  fs::path key;
  fs::path remoteDir;  // in the user's home
  std::string relDir = "sftpbench";
  fs::path local;      // the upload source
  std::string fingerprint;

  // The static local runs the setup once; later calls return the same server and files.
  static Server& get() {
    static Server s = [] {
      auto& env = sshd_fixture::Environment::get();
      Server s;
      sshd_fixture::Sshd::Options o;
      o.user = env.user->name;
      o.authorized_keys = env.user->authorized_keys;
      o.internal_sftp = true;
      s.sshd = sshd_fixture::Sshd::start(env.dir / "bench-internal-sftp", o);
      s.fingerprint = s.sshd->keygen_fingerprint();
      s.key = env.dir / "bench_browser_key";
      std::ofstream(s.key) << env.user->keys.ed25519;
      // ssh refuses a private key that others can read, so the mode is cut down to owner read and
      // write.
      fs::permissions(s.key, fs::perms::owner_read | fs::perms::owner_write);
      s.remoteDir = env.user->home / s.relDir;
      fs::create_directories(s.remoteDir);
      // The folder and down.bin are created by this process, so both are handed to the login user,
      // who has to be able to write uploads there.
      passwd* pw = ::getpwnam(env.user->name.c_str());
      ::chown(s.remoteDir.c_str(), pw->pw_uid, pw->pw_gid);
      std::vector<char> data(kBytes);
      // A fixed seed gives the same bytes on every run. Each draw fills 8 bytes, and as the size
      // is a multiple of 8 no tail is left unfilled.
      std::mt19937_64 rng(3);
      for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
      }
      // The temporary stream is closed at the end of the statement, so the whole file is on disk
      // before anyone reads it.
      std::ofstream(s.remoteDir / "down.bin", std::ios::binary).write(data.data(), kBytes);
      ::chown((s.remoteDir / "down.bin").c_str(), pw->pw_uid, pw->pw_gid);
      s.local = env.dir / "up.bin";
      std::ofstream(s.local, std::ios::binary).write(data.data(), kBytes);
      return s;
    }();
    return s;
  }

  // The port is a parameter because the relay listens on one of its own; the host key behind it is
  // the same, so the fingerprint holds for both.
  bb::SshConnectionTarget target(uint16_t port) const {
    auto& env = sshd_fixture::Environment::get();
    return {"127.0.0.1", port, env.user->name, bb::ssh_authentication::password{env.user->password}, fingerprint};
  }

  // Runs sftp twice, once with a bare "pwd" and once with the real command, and returns the
  // difference. With 0.3 s for the login and 1.1 s in total the transfer counts as 0.8 s.
  OpensshRun openssh(const std::string& line, uint16_t port) const {
    auto& env = sshd_fixture::Environment::get();
    const fs::path batch = env.dir / "bench-browser.batch";
    auto run = [&](const std::string& l) {
      std::ofstream(batch) << l << "\n";
      // Children are added to this figure once they have ended and been waited for. std::system
      // waits, so the difference taken after it covers the whole run.
      const double cpu = cpuSeconds(RUSAGE_CHILDREN);
      const auto t = Clock::now();
      // With -b a failing transfer command makes sftp exit with an error, which is how a failure
      // is noticed. BatchMode and the host key options keep it from stopping at a question.
      const std::string cmd = "sftp -q -b " + batch.string() + " -P " + std::to_string(port) + " -i " +
                              key.string() +
                              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
                              "-o LogLevel=ERROR " +
                              env.user->name + "@127.0.0.1 </dev/null >/dev/null 2>&1";
      const bool ok = std::system(cmd.c_str()) == 0;
      return OpensshRun{ok ? secondsSince(t) : -1.0, cpuSeconds(RUSAGE_CHILDREN) - cpu};
    };
    const OpensshRun login = run("pwd");
    const OpensshRun total = run(line);
    if (login.seconds < 0 || total.seconds < 0) return {};
    return {total.seconds - login.seconds, total.cpu - login.cpu};
  }
};

// Stands in for the dialogs and the stored settings: each question is answered at once through its
// callback, so nothing waits for a user. Only open() does real work, connecting to the target it
// is given.
class BenchServices final : public SftpBrowserServices {
 public:
  // Just the password login is taken from the target, so port 0 does no harm.
  SshLogins logins(const SyncHost&) override { return {{SshLogin{Server::get().target(0).auth, std::nullopt}}}; }
  void askPassphrase(QWidget*, const QString&, std::function<void(std::optional<QString>)> a) override { a(std::nullopt); }
  SftpResult<std::string> probeHostKey(const std::string&, int64_t, int64_t) override { return Server::get().fingerprint; }
  SftpResult<std::shared_ptr<ISftpClient>> open(const bb::SshConnectionTarget& t, int64_t timeout) override {
    return BindingSftpClient::open(t, timeout);
  }
  void confirmHostKey(QWidget*, const SyncHost&, const QString&, std::function<void(bool)> a) override { a(true); }
  void storeHostKey(const SyncUuid&, const std::string&) override {}
};

// Returns preset paths in place of file dialogs. The model shares this object, so a benchmark sets
// the path right before it starts a transfer.
class BenchPicker final : public SftpFilePicker {
 public:
  QString save;
  QStringList open;
  std::optional<QString> saveLocation(QWidget*, const QString&) override { return save; }
  std::optional<QStringList> openLocations(QWidget*) override { return open; }
};

// Sleeps in an event loop until the model is idle (10 minutes at most): the waiting costs
// no CPU, so the model's CPU seconds are its own.
bool waitIdle(SftpBrowserModel& m) {
  // An idle model may send no further signal, so the loop is entered only while something is
  // running.
  if (m.loading()) {
    // Both connections end with the loop.
    QEventLoop loop;
    QObject::connect(&m, &SftpBrowserModel::changed, &loop, [&] {
      if (!m.loading()) loop.quit();
    });
    QTimer::singleShot(std::chrono::minutes(10), &loop, &QEventLoop::quit);
    loop.exec();
  }
  // False after an error and also when the time limit ended the loop with the model still busy.
  return !m.loading() && !m.error();
}

struct Connected {
  // Declared first and so destroyed last, after the model whose connection runs through it.
  std::unique_ptr<DelayRelay> relay;
  uint16_t port = 0;
  std::shared_ptr<BenchPicker> picker = std::make_shared<BenchPicker>();
  std::shared_ptr<SftpBrowserModel> model;
  std::shared_ptr<bb::SftpClient> bare;

  // Loopback, or through a relay delaying each direction by `delayMs`.
  explicit Connected(int64_t delayMs) {
    port = Server::get().sshd->port();
    if (delayMs > 0) {
      relay = std::make_unique<DelayRelay>(port, std::chrono::milliseconds(delayMs));
      port = relay->port();
    }
    SyncHost host = SyncHost::blank();
    auto t = Server::get().target(port);
    host.hostname = t.host;
    host.port = t.port;
    host.user = t.user;
    host.hostKeyFingerprint = t.hostKeyFingerprint;
    model = std::make_shared<SftpBrowserModel>(host, std::make_shared<BenchServices>(), picker);
    model->start();
    waitIdle(*model);
    // The first listing is that of the login folder; the test folder is looked up there and opened
    // as a user would do it.
    auto it = std::find_if(model->items().begin(), model->items().end(),
                           [](const auto& i) { return i.name() == Server::get().relDir; });
    if (it != model->items().end()) {
      model->open(*it);
      waitIdle(*model);
    }
    if (relay) return;  // one block per round trip would take minutes
    auto opened = bb::SftpClient::open(t.host, t.port, t.user, t.auth, t.hostKeyFingerprint, 30, std::nullopt).get();
    if (opened) bare = *opened;
  }
  // One path component means that the test folder was entered. The bare client is required on
  // loopback only, since it is not opened behind a relay.
  bool ok() const { return model->connected() && model->components().size() == 1 && (bare || relay); }
};

// The model, the bare calls (when given) and OpenSSH in turns, so that all see the same
// load; each figure is the median of its runs. CPU seconds are counted with `cpu` (not
// through the relay, whose threads run in this process).
template <class A, class B, class C>
void threeWay(benchmark::State& state, bool cpu, A model, std::optional<B> bare, C openssh) {
  std::vector<double> m, b, o, mc, oc;
  bool bareFirst = false;
  for (auto _ : state) {
    // The model and the bare calls take turns at going first.
    double sm = 0, sb = 1, cm = 0;
    auto timedModel = [&] {
      const double c0 = cpuSeconds(RUSAGE_SELF);
      sm = model();
      cm = cpuSeconds(RUSAGE_SELF) - c0;
    };
    if (bare && bareFirst) {
      sb = (*bare)();
      timedModel();
    } else {
      timedModel();
      if (bare) sb = (*bare)();
    }
    bareFirst = !bareFirst;
    const OpensshRun so = openssh();
    // Without a bare run sb keeps its starting value of 1 and passes. An OpenSSH time of zero or
    // less, possible when the login run took longer than the full one, is rejected too.
    if (sm <= 0 || sb <= 0 || so.seconds <= 0) return state.SkipWithError("a transfer failed");
    // Only the model's time becomes the benchmark's own; the other two appear as counters.
    state.SetIterationTime(sm);
    m.push_back(sm);
    b.push_back(sb);
    o.push_back(so.seconds);
    mc.push_back(cm);
    oc.push_back(so.cpu);
  }
  // Takes a copy, so sorting leaves the caller's order alone. Three runs give the middle one; an
  // even number would give the upper of the two middle ones.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mm = median(m), mb = median(b), mo = median(o);
  // Megabytes of 10^6 bytes: 67108864 bytes in 0.5 s are about 134 MB/s.
  state.counters["model MB/s"] = kBytes / mm / 1e6;
  if (bare) {
    state.counters["bare MB/s"] = kBytes / mb / 1e6;
    // A ratio of times, so above 1 the model is slower. The OpenSSH ratio below is one of rates,
    // where above 1 the model is faster.
    state.counters["model/bare time"] = mm / mb;
  }
  state.counters["OpenSSH MB/s"] = kBytes / mo / 1e6;
  state.counters["model/OpenSSH rate"] = mo / mm;
  if (cpu) {
    state.counters["model CPU s"] = median(mc);
    state.counters["OpenSSH CPU s"] = median(oc);
  }
}

void BM_Download64MiB(benchmark::State& state) {
  benchApp();
  Connected c(state.range(0));
  if (!c.ok()) return state.SkipWithError("connect failed");
  QTemporaryDir dir;
  const std::string remote = Server::get().relDir + "/down.bin";
  std::function<double()> bare = [&] {
    QFile out(dir.filePath("bare.bin"));
    out.open(QIODevice::WriteOnly);
    const auto t = Clock::now();
    for (int64_t off = 0; off < kBytes;) {
      auto r = c.bare->readRange(remote, static_cast<uint64_t>(off), std::min<int64_t>(32768, kBytes - off)).get();
      // An empty block before the end counts as a failure; otherwise the offset would stand still
      // and the loop never end.
      if (!r || r->empty()) return -1.0;
      out.write(reinterpret_cast<const char*>(r->data()), static_cast<qint64>(r->size()));
      // Advances by what arrived, so a short read is continued from the right place.
      off += static_cast<int64_t>(r->size());
    }
    // Closed before the clock is read, so writing out the buffered rest is part of the time.
    out.close();
    return secondsSince(t);
  };
  threeWay(
      state, !c.relay,
      [&] {
        c.picker->save = dir.filePath("model.bin");
        const auto t = Clock::now();
        // The entry is written by hand instead of taken from the listing. Its size repeats kBytes
        // as a literal, so the two have to be changed together.
        c.model->download(bb::parse_listing("[{\"name\":\"down.bin\",\"is_dir\":false,\"size\":67108864}]")->front());
        const bool ok = waitIdle(*c.model);
        const double s = secondsSince(t);
        // The time was taken before this size check, which is therefore not counted.
        return ok && QFile(c.picker->save).size() == kBytes ? s : -1.0;
      },
      c.bare ? std::optional(bare) : std::nullopt,
      [&] { return Server::get().openssh("get " + remote + " " + dir.filePath("openssh.bin").toStdString(), c.port); });
}

void BM_Upload64MiB(benchmark::State& state) {
  benchApp();
  Connected c(state.range(0));
  if (!c.ok()) return state.SkipWithError("connect failed");
  const QString local = QString::fromStdString(Server::get().local.string());
  std::function<double()> bare = [&] {
    const auto t = Clock::now();
    QFile in(local);
    in.open(QIODevice::ReadOnly);
    const QByteArray data = in.readAll();
    const std::string remote = Server::get().relDir + "/bare.bin";
    // One block at a time, each awaited before the next: 2048 round trips at least. The last
    // argument of write is true for the first block only.
    for (int64_t off = 0; off < kBytes; off += 32768) {
      std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(data.constData()) + off,
                                     static_cast<size_t>(std::min<int64_t>(32768, kBytes - off)));
      if (!c.bare->write(remote, static_cast<uint64_t>(off), block, off == 0).get()) return -1.0;
    }
    return secondsSince(t);
  };
  threeWay(
      state, !c.relay,
      [&] {
        c.picker->open = QStringList{local};
        const auto t = Clock::now();
        c.model->upload();
        const bool ok = waitIdle(*c.model);
        return ok ? secondsSince(t) : -1.0;
      },
      c.bare ? std::optional(bare) : std::nullopt,
      [&] {
        return Server::get().openssh("put " + local.toStdString() + " " + Server::get().relDir + "/openssh.bin", c.port);
      });
}

// 100 000 entries as the client bindings deliver them: arranged, then shown.
void BM_ListAndShow100k(benchmark::State& state) {
  benchApp();
  std::string json = "[";
  std::mt19937 rng(5);
  // Every tenth entry is a folder, every third has no extension and every seventh starts with a
  // capital F, so the arranging meets mixed input. Names are drawn from a million numbers and may
  // repeat.
  for (int i = 0; i < 100000; ++i) {
    if (i) json += ',';
    std::string name = "file_" + std::to_string(rng() % 1000000) + (i % 3 ? ".txt" : "");
    if (i % 7 == 0) name[0] = 'F';
    json += "{\"name\":\"" + name + "\",\"is_dir\":" + (i % 10 == 0 ? "true" : "false") +
            ",\"size\":" + std::to_string(rng() % 100000000) + "}";
  }
  json += "]";
  const auto entries = *bb::parse_listing(json.c_str());
  QListView view;
  SftpItemListModel rows;
  view.setModel(&rows);
  view.setUniformItemSizes(true);
  view.resize(640, 420);
  view.show();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    // Emptied, with the resulting events handled, before the clock starts, so each pass goes from
    // an empty list to a full one.
    rows.setItems({});
    QCoreApplication::processEvents();
    const auto t = Clock::now();
    rows.setItems(SftpBrowserModel::arranged(entries));
    // repaint() paints at once instead of queueing; the events handled after it bring in work that
    // was posted, still inside the measured time.
    view.repaint();
    QCoreApplication::processEvents();
    state.SetIterationTime(secondsSince(t));
  }
  state.counters["rows"] = rows.rowCount();
}

}  // namespace

// Manual time makes the reported figure the one passed to SetIterationTime. Argument 10 delays
// each direction by 10 ms, which adds 20 ms to a round trip.
BENCHMARK(BM_Download64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(10);
BENCHMARK(BM_Upload64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(10);
BENCHMARK(BM_ListAndShow100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
