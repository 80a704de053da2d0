// The HTTP client against a scripted server on loopback and against openssl s_server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brolvane/common/http.hpp"
#include "brolvane/common/http_async.hpp"

namespace http = brolvane::common::http;
using namespace std::chrono_literals;
using Kind = http::Error::Kind;

namespace {

// A one-request-per-connection HTTP server whose answers depend on the path:
//   /echo            200, the raw request as body
//   /status/N        status N, body "s"
//   /redirect        302 to /echo
//   /big/N           200 with N bytes
//   /endless         200, chunked, never ends
//   /hang            reads the request, never answers
class ScriptedServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // is already listening when the constructor returns, so a client may connect before the accept
  // thread first runs.
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the stop pipe is never read, so the pipe stays readable and wakes every thread
  // that polls it, now or later. The accept thread is joined first because it appends to workers_;
  // the descriptors are closed last because the threads use them until they end.
  ~ScriptedServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  // Accepts until the stop pipe becomes readable. Each connection gets its own thread, so a /hang
  // or /endless call does not keep others from being served.
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // A zero timeout makes this a check that does not wait.
  bool stopped() const {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void send_all(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client that
      // has hung up into an error return; otherwise SIGPIPE would end the whole test process.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    // npos stands for a request length not yet known, which keeps the loop reading until the end
    // of the headers has been seen.
    size_t want = std::string::npos;
    while (req.size() < want) {
      pollfd p[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      // Runs once, when the blank line first appears. With it at offset 96 and a body of 7 bytes,
      // want becomes 96 + 4 + 7 = 107.
      if (end != std::string::npos && want == std::string::npos) {
        size_t body = 0;
        auto cl = req.find("Content-Length: ");
        // The header counts only if it stands before the blank line, so the same text in a body is
        // ignored. 16 is the length of "Content-Length: ".
        if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
        want = end + 4 + body;
      }
    }
    // Counted before the answer goes out, so a test that has its reply already sees the request in
    // requests().
    ++requests_;
    auto sp = req.find(' ');
    // The path lies between the first two spaces. In "GET /echo HTTP/1.1" they are at 3 and 9,
    // giving 9 - 3 - 1 = 5 characters.
    std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    if (path == "/echo") {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.size()) + "\r\n\r\n" + req);
    } else if (path.starts_with("/status/")) {
      // The reason "Whatever" matches no standard phrase, so a test can tell whether the client
      // reports its own text or the server's.
      send_all(c, "HTTP/1.1 " + path.substr(8) + " Whatever\r\nContent-Length: 1\r\nX-Test: yes\r\n\r\ns");
    } else if (path == "/redirect") {
      send_all(c, "HTTP/1.1 302 Found\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n");
    } else if (path.starts_with("/big/")) {
      size_t n = std::stoul(path.substr(5));
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'));
    } else if (path == "/endless") {
      send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Chunk sizes are written in hex: 1000 is the 4096 bytes that follow.
      const std::string chunk = "1000\r\n" + std::string(4096, 'e') + "\r\n";
      // Ends when the client hangs up or the server is being destroyed; without the second check
      // the destructor could wait forever for this thread.
      while (!stopped()) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
      }
    } else if (path == "/hang") {
      // Holds the connection open without a reply until the client closes it, sends more, or the
      // server stops.
      pollfd p[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
    }
    ::close(c);
  }

  int fd_ = -1;
  // Read end, polled by all the server's threads, then write end, used by the destructor.
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
  // Appended to by the accept thread alone and read by the destructor after joining that thread,
  // so it needs no lock.
  std::vector<std::thread> workers_;
};

// A loopback address whose port nobody listens on (bound, noted and closed).
sockaddr_in unused_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads back the port the kernel chose, as a still holds 0 from before the bind.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return a;
}

// A plain request with a time limit of 10 seconds, so a stuck call fails its test instead of
// blocking it. Tests change the other fields as they need.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

}  // namespace

TEST(Http, SendsMethodHeadersTokenAndBody) {
  ScriptedServer server;
  http::Request r = get(server.url("/echo"));
  r.method = "PUT";
  r.body = R"({"a":1})";
  r.headers = {{"Content-Type", "application/json"}};
  r.bearer = "tok-123";
  auto res = http::perform(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  // /echo returns the request as it came over the wire, so the body checks from here on look at
  // what the client really sent.
  EXPECT_TRUE(res->body.starts_with("PUT /echo HTTP/1.1\r\n")) << res->body;
  EXPECT_NE(res->body.find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_NE(res->body.find("Content-Type: application/json\r\n"), std::string::npos);
  // The scripted server never sends a 100 Continue, so a client that announced one would be left
  // waiting for it.
  EXPECT_EQ(res->body.find("Expect:"), std::string::npos);
  EXPECT_TRUE(res->body.ends_with("\r\n\r\n{\"a\":1}"));

  // POST with an empty body still says so; DELETE without one sends none.
  r.method = "POST";
  // The request is reused: headers and token stay as set above, only method and body change.
  r.body.clear();
  res = http::perform(r);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("POST /echo")) << res->body;
  EXPECT_NE(res->body.find("Content-Length: 0\r\n"), std::string::npos);
  r.method = "DELETE";
  res = http::perform(r);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("DELETE /echo")) << res->body;
}

TEST(Http, StatusesComeBackWithStandardReasonsAndRedirectsAreNotFollowed) {
  ScriptedServer server;
  struct Row {
    std::string path;
    long status;
    std::string reason;
  };
  // The server sends "Whatever" with every /status row, so these phrases must come from the
  // client's own table. 599 has no standard phrase and shows the fallback.
  const std::vector<Row> rows = {
      {"/status/201", 201, "Created"},          {"/status/404", 404, "Not Found"},
      {"/status/409", 409, "Conflict"},         {"/status/503", 503, "Service Unavailable"},
      {"/status/599", 599, "<unknown status code>"}, {"/redirect", 302, "Found"},
  };
  for (const auto& row : rows) {
    auto res = http::perform(get(server.url(row.path)));
    ASSERT_TRUE(res) << row.path << ": " << res.error().message;
    EXPECT_EQ(res->status, row.status) << row.path;
    EXPECT_EQ(res->reason, row.reason) << row.path;
  }
  auto res = http::perform(get(server.url("/status/200")));
  ASSERT_TRUE(res);
  // The server wrote X-Test, so this lookup must ignore case.
  EXPECT_EQ(res->header("x-TEST"), "yes");
  EXPECT_EQ(res->header("missing"), std::nullopt);
  // The redirect was answered as it was: /echo was never asked for.
  EXPECT_EQ(server.requests(), 7);
}

TEST(Http, ReplyBodiesAreCapped) {
  ScriptedServer server;
  http::Request r = get(server.url("/big/1000"));
  // The cap is inclusive: 1000 bytes pass and 1001 are too many.
  r.max_body = 1000;
  auto res = http::perform(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body.size(), 1000u);
  r.url = server.url("/big/1001");
  res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::TooLarge);
  r.url = server.url("/endless");
  // /endless announces no length, so the cap has to act while the body arrives, here after 256
  // chunks of 4096 bytes.
  r.max_body = 1u << 20;
  res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::TooLarge);
  // The server had the request and was already answering, so the error must not claim that nothing
  // was sent.
  EXPECT_FALSE(res.error().never_sent());
}

TEST(Http, DeadlineAndCancellationEndAHungCall) {
  ScriptedServer server;
  http::Request r = get(server.url("/hang"));
  r.timeout = 300ms;
  auto res = http::perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Timeout);

  // Cancelled from another thread long before its deadline.
  r.timeout = 60s;
  http::CancelToken cancel;
  std::thread canceller([&] {
    // The pause lets the call get under way, so the cancel meets one that is waiting for its
    // answer.
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  res = http::perform(r, &cancel);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Cancelled);
  // A cancelled token refuses the next call at once.
  res = http::perform(get(server.url("/echo")), &cancel);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Cancelled);
}

TEST(Http, RefusedBeforeAnythingIsSent) {
  ScriptedServer server;
  struct Row {
    std::string url;
    bool bearer;
    Kind kind;
  };
  // Nothing listens on this port, so connecting to it is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(unused_loopback_port().sin_port)) + "/";
  // The rows fail at successive stages: the URL or its scheme, a token over plain http to a host
  // that is not loopback, the connection, and the name lookup. In each case never_sent() must be
  // true, as no request left the client.
  const std::vector<Row> rows = {
      {"ftp://127.0.0.1/x", false, Kind::InvalidUrl},
      {"file:///etc/passwd", false, Kind::InvalidUrl},
      {"not a url", false, Kind::InvalidUrl},
      {"http://cloud.example.com/v1/me", true, Kind::InsecureToken},
      {"http://10.0.0.1/v1/me", true, Kind::InsecureToken},
      {closed, false, Kind::Connect},
      {"http://no-such-host.invalid/", false, Kind::Resolve},
  };
  for (const auto& row : rows) {
    http::Request r = get(row.url);
    if (row.bearer) r.bearer = "secret-token";
    auto res = http::perform(r);
    ASSERT_FALSE(res) << row.url;
    EXPECT_EQ(res.error().kind, row.kind) << row.url << ": " << res.error().message;
    EXPECT_TRUE(res.error().never_sent()) << row.url;
    // Error messages tend to end up in logs, so the token must not appear in them.
    EXPECT_EQ(res.error().message.find("secret-token"), std::string::npos);
  }
  // Loopback over plain http may carry a token.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    http::Request r = get("http://" + host + ":" + std::to_string(server.port()) + "/echo");
    r.bearer = "t";
    EXPECT_TRUE(http::perform(r)) << host;
  }
  // Only the two loopback calls just above reached the server; none of the refused rows did.
  EXPECT_EQ(server.requests(), 2);
}

TEST(Http, LoopbackHosts) {
  for (std::string h : {"127.0.0.1", "127.8.9.10", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(http::is_loopback_host(h)) << h;
  for (std::string h : {"128.0.0.1", "10.0.0.1", "localhost.example.com", "::2", "[::ffff:8.8.8.8]", "", "127.0.0.1.nip.io"})
    EXPECT_FALSE(http::is_loopback_host(h)) << h;
}

TEST(HttpAsync, CompletesOnTheCallersExecutorAndCancelsAtOnce) {
  ScriptedServer server;
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  // use_future hands the coroutine's result, or its exception, to this thread. The coroutine makes
  // progress only inside io.run() below, so fut.get() has to come after it.
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<int, int>> {
        auto ok = co_await http::async_perform(get(server.url("/status/204")), asio::use_awaitable);
        // A call that would hang for a minute loses the race against a short timer.
        http::Request hang = get(server.url("/hang"));
        hang.timeout = 60s;
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        // The operator cancels the loser and then waits for it to finish, so the test ends quickly
        // only if the hanging call reacts to cancellation. Index 1 means the timer won.
        auto raced = co_await (http::async_perform(hang, asio::use_awaitable) ||
                               t.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return std::pair<int, int>{ok ? static_cast<int>(ok->status) : -1, static_cast<int>(raced.index())};
      },
      asio::use_future);
  io.run();
  auto [status, winner] = fut.get();
  EXPECT_EQ(status, 204);
  EXPECT_EQ(winner, 1);
}

// TLS against openssl s_server with a certificate made for this test.
class HttpTls : public ::testing::Test {
 protected:
  // Runs once for the suite: makes a CA, then two leaf certificates signed by it. The process id
  // in the directory name keeps parallel test runs apart.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("bv-http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA "
                 "-keyout " + d + "/ca.key -out " + d + "/ca.pem"), 0);
    // Makes a key and a signing request, writes the names to an extension file, then signs with
    // the CA. An ASSERT in here leaves only the lambda, not the set-up.
    auto leaf = [&](const std::string& name, const std::string& san) {
      ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
                   d + "/" + name + ".key -out " + d + "/" + name + ".csr"), 0);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // openssl reads it.
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
      ASSERT_EQ(sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem"), 0);
    };
    // This leaf covers both ways the test addresses the server, by IP and by name; the second
    // covers neither.
    leaf("good", "IP:127.0.0.1,DNS:localhost");
    leaf("other", "DNS:other.example");
  }
  static void TearDownTestSuite() {
    // The CA setting applies beyond a single request, so it is cleared before the file it names is
    // removed.
    http::set_trusted_ca_file({});
    std::filesystem::remove_all(dir_);
  }

  // Starts s_server with a leaf certificate; returns its port.
  uint16_t serve(const std::string& name) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      // The port is free only at this moment. Another process may take it before s_server binds
      // it, hence the outer loop with a new port each time.
      sockaddr_in a = unused_loopback_port();
      uint16_t port = ntohs(a.sin_port);
      pid_ = ::fork();
      // The child becomes s_server. If exec fails it leaves through _exit, which skips the exit
      // handlers and buffered output inherited from the test process.
      if (pid_ == 0) {
        const std::string d = dir_.string();
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", ("127.0.0.1:" + std::to_string(port)).c_str(),
                 "-cert", (d + "/" + name + ".pem").c_str(), "-key", (d + "/" + name + ".key").c_str(), nullptr);
        ::_exit(127);
      }
      // A successful connect is the sign that the server is ready. 100 tries with 20 ms between
      // them allow about 2 seconds per port.
      for (int i = 0; i < 100; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        bool up = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(c);
        if (up) return port;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) break;  // port taken meanwhile: try another
        std::this_thread::sleep_for(20ms);
      }
      stop();
    }
    ADD_FAILURE() << "openssl s_server did not start";
    // ASSERT macros need a void function, so failure is recorded above and 0 returned; callers
    // check for it.
    return 0;
  }
  void stop() {
    // Makes a second call harmless, as when a test stops the server itself and TearDown follows.
    // The guard also matters because kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void TearDown() override { stop(); }

  static inline std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST_F(HttpTls, ChecksCertificateAndName) {
  const uint16_t port = serve("good");
  ASSERT_NE(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // The system store does not know the test CA.
  http::set_trusted_ca_file({});
  auto res = http::perform(get(url));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Tls) << res.error().message;
  // The handshake fails before any HTTP is written, so the request counts as never sent.
  EXPECT_TRUE(res.error().never_sent());

  http::set_trusted_ca_file((dir_ / "ca.pem").string());
  http::Request r = get(url);
  r.bearer = "may-go-over-https";
  res = http::perform(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // Same server and certificate, this time matched through its DNS name instead of its IP address.
  res = http::perform(get("https://localhost:" + std::to_string(port) + "/"));
  ASSERT_TRUE(res) << res.error().message;
  // serve() overwrites pid_, so the first server must be stopped here or it would be left running
  // with nobody to end it.
  stop();

  // A certificate from the trusted CA, but for another name.
  const uint16_t other = serve("other");
  ASSERT_NE(other, 0);
  res = http::perform(get("https://127.0.0.1:" + std::to_string(other) + "/"));
  ASSERT_FALSE(res);
  // The CA is trusted by now, so this failure comes from the name check: the certificate is for
  // other.example, not 127.0.0.1.
  EXPECT_EQ(res.error().kind, Kind::Tls) << res.error().message;
}
