// WebRTC with relay-only ICE through a local coturn on loopback.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "fake_cloud.hpp"
#include "test_util.hpp"
#include "vurn_webrtc/webrtc.hpp"

extern char** environ;

namespace vurn_webrtc {
namespace {

using namespace std::chrono_literals;
using webrtc_test::Runtime;
namespace asio = boost::asio;

uint16_t free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

class Coturn {
 public:
  Coturn() : port_(free_udp_port()) {
    dir_ = std::filesystem::temp_directory_path() / ("coturn-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_), "--min-port=40000",
                                     "--max-port=60000", "--lt-cred-mech", "--user=vurn:pass-word",
                                     "--realm=brol-vurn.test", "--allow-loopback-peers", "--no-cli", "--no-tls",
                                     "--no-dtls", "--no-tcp-relay", "--fingerprint",
                                     "--log-file=" + (dir_ / "turn.log").string(),
                                     "--pidfile=" + (dir_ / "turn.pid").string(),
                                     "--userdb=" + (dir_ / "turn.db").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "turnserver", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Wait for the UDP listener.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (std::system(("ss -uln | grep -q '127.0.0.1:" + std::to_string(port_) + " '").c_str()) == 0) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
  std::filesystem::path dir_;
};

TEST(WebrtcTurn, RelayOnlyIceThroughCoturn) {
  Coturn turn;
  ASSERT_TRUE(turn.running());
  set_ice_options({{"127.0.0.1"}, true});
  fake_cloud::FakeCloud cloud;
  Runtime rt;
  IceConfig ice{{{{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "vurn", "pass-word"}}};
  auto host_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "turnroom", false, "test-token"));
  auto viewer_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "turnroom", true, "test-token"));
  ASSERT_TRUE(host_ws && viewer_ws);
  auto host = asio::co_spawn(
      rt.strand(),
      [&]() -> asio::awaitable<Result<WebrtcAgent>> {
        co_return co_await WebrtcAgent::serve_one(**host_ws, "turnroom", ice, 30s, 30s);
      },
      asio::use_future);
  auto viewer = rt.run(WebrtcViewer::connect(**viewer_ws, "turnroom", ice, 30s), 60s);
  ASSERT_EQ(host.wait_for(60s), std::future_status::ready);
  auto agent = host.get();
  ASSERT_TRUE(viewer) << viewer.error().to_string();
  ASSERT_TRUE(agent) << agent.error().to_string();
  // Only relay candidates travelled through the room.
  int relayed = 0;
  for (const auto& t : cloud.texts_from("turnroom", "ws", "viewer")) {
    if (t.find("candidate:") == std::string::npos) continue;
    EXPECT_NE(t.find("typ relay"), std::string::npos) << t;
    ++relayed;
  }
  EXPECT_GT(relayed, 0);
  viewer->send_client_msg(vurn_proto::ClientMsg(vurn_proto::ClientMsg::RequestKeyframe{}));
  auto m = rt.run(agent->recv_client_msg());
  ASSERT_TRUE(m && m->is<vurn_proto::ClientMsg::RequestKeyframe>());
  vurn_proto::VideoFrame vf{5, false, std::vector<uint8_t>(40000, 3), 0};
  ASSERT_TRUE(rt.run(agent->send_frame(vf)));
  EXPECT_EQ(*rt.run(viewer->recv_frame()), vf);
  rt.run(viewer->close());
  rt.run(agent->close());
  set_ice_options({{"127.0.0.1"}, false});
}

}  // namespace
}  // namespace vurn_webrtc
