// Several STUN servers in one ICE configuration: the peer connection gets its
// server-reflexive candidate from a server that answers, wherever it stands in the list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "stun_probe.hpp"
#include "test_util.hpp"
#include "vurn_webrtc/ice_config.hpp"
#include "vurn_webrtc/peer.hpp"

namespace vurn_webrtc {
namespace {

using namespace std::chrono_literals;
using webrtc_test::Runtime;
namespace asio = boost::asio;

// A STUN server on a loopback UDP port that tells every client it is seen at
// 198.51.100.7:40000, or (silent) that receives and never answers.
class TestStunServer {
 public:
  static constexpr const char* kMappedIp = "198.51.100.7";
  static constexpr uint16_t kMappedPort = 40000;

  explicit TestStunServer(bool answers) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestStunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    uint8_t buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;  // binding requests only
      ++requests_;
      if (!answers_) continue;
      std::vector<uint8_t> r{0x01, 0x01, 0x00, 0x00};
      r.insert(r.end(), buf + 4, buf + 20);  // magic cookie and transaction id
      // XOR-MAPPED-ADDRESS, IPv4.
      in_addr mapped{};
      ::inet_pton(AF_INET, kMappedIp, &mapped);
      const uint32_t ip = ntohl(mapped.s_addr) ^ 0x2112A442;
      const uint16_t port = kMappedPort ^ 0x2112;
      r.insert(r.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port), uint8_t(ip >> 24),
                         uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)});
      // FINGERPRINT over the message with its length already counting the attribute.
      const uint16_t len = static_cast<uint16_t>(r.size() - 20 + 8);
      r[2] = uint8_t(len >> 8);
      r[3] = uint8_t(len);
      const uint32_t crc = static_cast<uint32_t>(crc32(0, r.data(), static_cast<uInt>(r.size()))) ^ 0x5354554e;
      r.insert(r.end(), {0x80, 0x28, 0x00, 0x04, uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  bool answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(StunTarget, UrlForms) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: not a STUN target
    const char* port;
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", "stun.example.org", "19302"},
      {"stun:stun.example.org", "stun.example.org", "3478"},
      {"stun://10.0.0.1:3479?transport=udp", "10.0.0.1", "3479"},
      {"stun:[2001:db8::1]:5000", "2001:db8::1", "5000"},
      {"stun:[2001:db8::1]", "2001:db8::1", "3478"},
      {"turn:turn.example.org:3478", nullptr, nullptr},
      {"stun:", nullptr, nullptr},
      {"stun:h:port", nullptr, nullptr},
      {"stun:[2001:db8::1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto t = detail::stun_target(c.url);
    if (!c.host) {
      EXPECT_FALSE(t) << c.url;
      continue;
    }
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
}

TEST(ChooseStunUrl, TheFirstServerThatAnswers) {
  Runtime rt;
  TestStunServer silent(false), other_silent(false), live(true);
  const std::string unresolvable = "stun:no-such-host.invalid:3478";
  // A generous limit where a server answers: the choice comes with the answer.
  auto pick = [&](std::vector<std::string> urls, std::chrono::milliseconds limit = 20s) {
    return rt.run(detail::choose_stun_url(std::move(urls), limit));
  };
  EXPECT_EQ(pick({silent.url(), unresolvable, live.url()}), live.url());
  EXPECT_EQ(pick({live.url(), silent.url()}), live.url());
  // None answers: the first, as given; one alone is taken without asking.
  EXPECT_EQ(pick({silent.url(), other_silent.url()}, 1000ms), silent.url());
  std::this_thread::sleep_for(300ms);  // requests still on their way
  const int asked = other_silent.requests();
  EXPECT_GE(asked, 1);
  EXPECT_EQ(pick({other_silent.url()}), other_silent.url());
  EXPECT_EQ(other_silent.requests(), asked);
  EXPECT_EQ(pick({}), std::nullopt);
}

// The candidates of an offer made with a silent STUN server first and an answering one
// second hold the address the answering server reported.
TEST(StunServers, AServerLaterInTheListGivesTheReflexiveCandidate) {
  // The answering server has all the time a loaded machine may need.
  set_ice_options({{"127.0.0.1"}, false, 20s});
  Runtime rt;
  TestStunServer silent(false), live(true);
  IceConfig ice;
  ice.servers.push_back(IceServer{{silent.url()}, std::nullopt, std::nullopt});
  ice.servers.push_back(IceServer{{live.url()}, std::nullopt, std::nullopt});
  auto sdp = rt.run([&]() -> asio::awaitable<Result<std::string>> {
    auto pc = co_await build_pc(ice);
    if (!pc) co_return std::unexpected(pc.error());
    auto dc = co_await (*pc)->create_data_channel("control", {});
    if (!dc) co_return std::unexpected(dc.error());
    auto offer = co_await (*pc)->create_offer();
    if (!offer) co_return std::unexpected(offer.error());
    auto local = co_await local_sdp_after_gathering(**pc, true, std::move(*offer));
    co_await (*pc)->close();
    co_return local;
  }());
  ASSERT_TRUE(sdp) << sdp.error().to_string();
  EXPECT_NE(sdp->find(std::string(TestStunServer::kMappedIp) + " " + std::to_string(TestStunServer::kMappedPort) +
                      " typ srflx"),
            std::string::npos)
      << *sdp;
  EXPECT_GE(live.requests(), 1);
}

}  // namespace
}  // namespace vurn_webrtc
