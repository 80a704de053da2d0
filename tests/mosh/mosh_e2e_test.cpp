// The mosh client (binding + UDP transport) against a real mosh-server on loopback.
#include <gtest/gtest.h>
#include <vterm.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "brolvane_core/brolvane_session.hpp"
#include "brolvane_core/mosh_udp_transport.hpp"
#include "mosh_server.hpp"
#include "peer_required.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brolvane_core;
using mosh_e2e::MoshServer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A libvterm screen that the host output is written into.
class Screen {
 public:
  Screen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  void write(const Bytes& b) { vterm_input_write(vt_, reinterpret_cast<const char*>(b.data()), b.size()); }
  void resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) {
      std::string buf(static_cast<std::size_t>(cols_) * 4 + 1, '\0');
      VTermRect rect{r, r + 1, 0, cols_};
      const std::size_t n = vterm_screen_get_text(screen_, buf.data(), buf.size(), rect);
      buf.resize(n);
      while (!buf.empty() && (buf.back() == ' ' || buf.back() == '\0')) buf.pop_back();
      out.push_back(buf);
    }
    return out;
  }
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }
  bool has_line(std::string_view want) const {
    for (const auto& l : lines())
      if (l == want) return true;
    return false;
  }

 private:
  int rows_;
  int cols_;
  VTerm* vt_;
  VTermScreen* screen_;
};

// The application's side of a mosh connection: session + transport, pumped from the
// test thread the way the terminal window pumps it from its main thread.
class MoshClient {
 public:
  MoshClient(uint16_t port, const Bytes& key, int cols = 80, int rows = 24)
      : session_(BrolvaneSession::create(key, BrolvaneRole::client)),
        transport_(std::make_unique<MoshUdpTransport>("127.0.0.1", port)),
        screen_(rows, cols) {
    transport_->start(
        [this] {
          std::lock_guard l(m_);
          ready_ = true;
        },
        [this](Bytes d) {
          std::lock_guard l(m_);
          inbox_.push_back(std::move(d));
        },
        [this](std::error_code e) {
          std::lock_guard l(m_);
          failure_ = e;
        });
    EXPECT_TRUE(pump_until([this] {
      std::lock_guard l(m_);
      return ready_;
    }, 5s));
    session_->pushResize(cols, rows);
  }
  ~MoshClient() { transport_->cancel(); }

  // Pumps until pred() holds or the time is up.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pump();
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    pump();
    return pred();
  }

  // Pumps until pred() holds for as long as the screen keeps changing: gives up after
  // `stall` without any change (or after `limit` in all). On a busy machine a healthy
  // session is slow but never still; a stuck one shows nothing new at all.
  bool pump_while_progressing(const std::function<bool()>& pred, std::chrono::milliseconds stall,
                              std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const auto deadline = Clock::now() + limit;
    std::string last = screen_.text();
    auto changed_at = Clock::now();
    while (Clock::now() < deadline) {
      pump();
      if (pred()) return true;
      std::string now = screen_.text();
      if (now != last) {
        last = std::move(now);
        changed_at = Clock::now();
      } else if (Clock::now() - changed_at > stall) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  void type(std::string_view keys) {
    session_->push(bytes_of(keys));
    for (auto r : session_->drainSessionRequests()) requests.push_back(r);
    send_all();
  }

  void resize(int cols, int rows) {
    screen_.resize(rows, cols);
    session_->pushResize(cols, rows);
  }

  const Screen& screen() const { return screen_; }
  BrolvaneSession& session() { return *session_; }
  std::string output() const { return output_; }

  std::vector<Bytes> overlays;
  std::vector<uint64_t> echo_acks;
  std::vector<BrolvaneSessionRequest> requests;
  int failed_ingests = 0;

 private:
  void pump() {
    std::deque<Bytes> batch;
    {
      std::lock_guard l(m_);
      batch.swap(inbox_);
    }
    for (const auto& d : batch) {
      auto r = session_->ingest(d);
      if (!r && r.error() != BrolvaneError(brolvane_error::replayStale{})) {
        ++failed_ingests;
        continue;
      }
      auto out = session_->drainHostBytes();
      if (!out.empty()) {
        screen_.write(out);
        output_.append(out.begin(), out.end());
      }
      for (auto a : session_->drainEchoAcks()) echo_acks.push_back(a);
      for (auto q : session_->drainSessionRequests()) requests.push_back(q);
      take_overlays();
    }
    if (Clock::now() >= next_tick_) {
      next_tick_ = Clock::now() + 100ms;
      send_all();
    }
  }
  void send_all() {
    session_->flushOutgoing();
    while (auto d = session_->takeNextOutgoing()) transport_->send(*d);
    take_overlays();
  }
  void take_overlays() {
    while (auto o = session_->takePredictionOverlay()) overlays.push_back(*o);
  }

  std::shared_ptr<BrolvaneSession> session_;
  std::unique_ptr<MoshUdpTransport> transport_;
  Screen screen_;
  std::string output_;
  std::mutex m_;
  bool ready_ = false;
  std::deque<Bytes> inbox_;
  std::optional<std::error_code> failure_;
  Clock::time_point next_tick_{};
};

class MoshE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MoshServer::start();
    if (!server_) SKIP_OR_FAIL_UNDER_CI("mosh-server could not be started");
  }
  std::unique_ptr<MoshServer> server_;
};

bool wait_for_prompt(MoshClient& c) {
  return c.pump_until([&] { return c.screen().has_line("$"); }, 15s);
}

TEST_F(MoshE2E, EchoRoundTrip) {
  MoshClient c(server_->port(), server_->key());
  ASSERT_TRUE(wait_for_prompt(c)) << c.screen().text();
  c.type("echo hi\r");
  EXPECT_TRUE(c.pump_until([&] { return c.screen().has_line("hi"); }, 15s)) << c.screen().text();
  EXPECT_TRUE(c.screen().has_line("$ echo hi"));
  EXPECT_EQ(c.failed_ingests, 0);
}

TEST_F(MoshE2E, ResizeIsSeenByStty) {
  MoshClient c(server_->port(), server_->key());
  ASSERT_TRUE(wait_for_prompt(c));
  c.resize(100, 30);
  c.type("stty size\r");
  EXPECT_TRUE(c.pump_until([&] { return c.screen().has_line("30 100"); }, 15s)) << c.screen().text();
}

TEST_F(MoshE2E, TypedTextIsPredictedThenEchoAcknowledged) {
  MoshClient c(server_->port(), server_->key());
  ASSERT_TRUE(wait_for_prompt(c));
  c.type("abc");
  ASSERT_FALSE(c.overlays.empty());
  EXPECT_EQ(std::string(c.overlays.back().begin(), c.overlays.back().end()), "\x1b[4mabc\x1b[24m");
  // The server echoes the text and then acknowledges the state that carried it.
  EXPECT_TRUE(c.pump_until([&] { return c.screen().has_line("$ abc"); }, 15s)) << c.screen().text();
  EXPECT_TRUE(c.pump_until([&] { return !c.echo_acks.empty() && c.echo_acks.back() >= 2; }, 15s));
  c.session().setPredictionMode(BrolvanePredictionMode::never);
  const auto before = c.overlays.size();
  c.type("d");
  EXPECT_EQ(c.overlays.size(), before);
}

TEST_F(MoshE2E, EscapeRequestsStayLocal) {
  MoshClient c(server_->port(), server_->key());
  ASSERT_TRUE(wait_for_prompt(c));
  c.type("\x1e.");
  c.type("\x1e\x1a");
  EXPECT_EQ(c.requests, (std::vector<BrolvaneSessionRequest>{BrolvaneSessionRequest::close,
                                                             BrolvaneSessionRequest::suspend}));
  c.type("echo after\r");
  EXPECT_TRUE(c.pump_until([&] { return c.screen().has_line("after"); }, 15s)) << c.screen().text();
  EXPECT_TRUE(c.screen().has_line("$ echo after")) << c.screen().text();
}

// A long session: far more keystroke states than the server will hold unpruned. The
// server keeps every client state it receives until our instructions let it discard
// them, and once it holds too many it takes new ones only every few seconds, so
// output would stall here if the client never let it prune.
TEST_F(MoshE2E, ManySeparateKeystrokesKeepFlowing) {
  // Well below the server's pause between states it takes once it holds too many.
  constexpr auto kStall = 8s;
  MoshClient c(server_->port(), server_->key());
  ASSERT_TRUE(wait_for_prompt(c)) << c.screen().text();
  c.type("cat > /dev/null\r");
  for (int i = 0; i < 1500; ++i) {
    c.type(i % 64 == 63 ? "\r" : "x");  // one instruction, and one new state, per key
    c.pump_until([] { return false; }, 0ms);
    std::this_thread::sleep_for(1ms);
  }
  c.type("\r\x04");
  c.type("echo first done\r");
  ASSERT_TRUE(c.pump_while_progressing([&] { return c.screen().has_line("first done"); }, kStall))
      << c.screen().text();
  c.type("echo second done\r");
  EXPECT_TRUE(c.pump_while_progressing([&] { return c.screen().has_line("second done"); }, kStall))
      << c.screen().text();
  EXPECT_EQ(c.failed_ingests, 0);
}

// Forwards datagrams between a client and the server, dropping some and swapping the
// order of others.
class LossyRelay {
 public:
  LossyRelay(uint16_t server_port, double drop, double reorder, unsigned seed)
      : drop_(drop), reorder_(reorder), rng_(seed) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(server_port);
    ::connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const { return port_; }
  int dropped() const { return dropped_; }
  int reordered() const { return reordered_; }

 private:
  struct Held {
    Bytes data;
    Clock::time_point since;
  };
  void emit(bool to_server, const Bytes& d) {
    if (to_server)
      (void)::send(back_, d.data(), d.size(), 0);
    else if (have_client_)
      (void)::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }
  void forward(bool to_server, Bytes d) {
    std::uniform_real_distribution<double> u(0, 1);
    auto& held = held_[to_server ? 1 : 0];
    if (u(rng_) < drop_) {
      ++dropped_;
      return;
    }
    if (!held && u(rng_) < reorder_) {
      ++reordered_;
      held = Held{std::move(d), Clock::now()};
      return;
    }
    emit(to_server, d);
    if (held) {
      emit(to_server, held->data);  // the held one arrives after a later one
      held.reset();
    }
  }
  void run() {
    Bytes buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::poll(fds, 2, 20);
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client_;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
        have_client_ = true;
        if (n > 0) forward(true, Bytes(buf.begin(), buf.begin() + n));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) forward(false, Bytes(buf.begin(), buf.begin() + n));
      }
      for (int i = 0; i < 2; ++i) {
        if (held_[i] && Clock::now() - held_[i]->since > 60ms) {
          emit(i == 1, held_[i]->data);
          held_[i].reset();
        }
      }
    }
  }

  int front_, back_;
  uint16_t port_ = 0;
  sockaddr_in client_{};
  bool have_client_ = false;
  double drop_, reorder_;
  std::mt19937 rng_;
  std::optional<Held> held_[2];
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::atomic<int> reordered_{0};
  std::thread thread_;
};

TEST_F(MoshE2E, LossyLinkEndsOnTheSameScreen) {
  std::unique_ptr<MoshServer> reference_server = MoshServer::start();
  ASSERT_TRUE(reference_server);
  LossyRelay relay(server_->port(), 0.2, 0.2, 7);
  MoshClient lossy(relay.port(), server_->key());
  MoshClient reference(reference_server->port(), reference_server->key());
  ASSERT_TRUE(wait_for_prompt(lossy)) << lossy.screen().text();
  ASSERT_TRUE(wait_for_prompt(reference));

  const std::string script = "for i in $(seq 1 40); do echo line $i; done\r";
  // Typed a key at a time on the lossy link so that lost keystrokes must be resent.
  for (char ch : script) {
    lossy.type(std::string_view(&ch, 1));
    lossy.pump_until([] { return false; }, 10ms);
  }
  reference.type(script);
  // The next command goes in only once the loop is over on each side: typed earlier,
  // the terminal echoes it amid the loop's output, wherever the timing puts it.
  auto loop_over = [](MoshClient& c) { return c.screen().has_line("line 40") && c.screen().has_line("$"); };
  ASSERT_TRUE(reference.pump_until([&] { return loop_over(reference); }, 20s)) << reference.screen().text();
  ASSERT_TRUE(lossy.pump_until([&] { return loop_over(lossy); }, 60s)) << lossy.screen().text();
  reference.type("echo done\r");
  lossy.type("echo done\r");

  auto finished = [](MoshClient& c) {
    return c.screen().has_line("line 40") && c.screen().has_line("done");
  };
  ASSERT_TRUE(reference.pump_until([&] { return finished(reference); }, 20s)) << reference.screen().text();
  ASSERT_TRUE(lossy.pump_until([&] { return finished(lossy); }, 60s)) << lossy.screen().text();
  // Both screens come to rest on the server's final frame.
  EXPECT_TRUE(lossy.pump_until(
      [&] {
        reference.pump_until([] { return false; }, 1ms);
        return lossy.screen().text() == reference.screen().text();
      },
      30s))
      << "lossy:\n" << lossy.screen().text() << "reference:\n" << reference.screen().text();
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_GT(relay.reordered(), 0);
  EXPECT_EQ(lossy.failed_ingests, 0);
}

}  // namespace
