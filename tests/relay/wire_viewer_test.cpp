// A stream-relay viewer built from the wire format alone: its own compact encoding of the
// few messages it needs, its own key derivation and nonces, ChaCha20-Poly1305 from
// OpenSSL. Against the real host through the fake cloud's stream relay it must open
// every sealed frame the host sends, well past counter 255, and see the pushed picture.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <mutex>

#include "fake_cloud.hpp"
#include "relay_host.hpp"

namespace wire_viewer_test {

using namespace relay_test;
using fake_cloud::FakeCloud;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Bytes = std::vector<uint8_t>;

// ---- the compact encoding, as far as this viewer needs it ----

void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
void put_bytes(Bytes& out, std::string_view b) {
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end) break;
      const uint8_t b = *p++;
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  uint8_t byte() {
    if (p == end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
  Bytes bytes() {
    const uint64_t n = varint();
    if (!ok || uint64_t(end - p) < n) {
      ok = false;
      return {};
    }
    Bytes out(p, p + n);
    p += n;
    return out;
  }
};

// WsRelayFrame::Client (0) holding ClientMsg::Hello (0).
Bytes hello_frame(const std::string& token, const std::string& name, uint32_t w, uint32_t h, float scale, uint64_t key,
                  uint64_t caps) {
  Bytes out{0x00, 0x00};
  put_varint(out, 2);  // version
  put_bytes(out, token);
  put_bytes(out, name);
  put_varint(out, w);
  put_varint(out, h);
  uint8_t f[4];
  std::memcpy(f, &scale, 4);  // little-endian on this machine, as the wire wants
  out.insert(out.end(), f, f + 4);
  put_varint(out, key);
  put_varint(out, caps);
  return out;
}
// WsRelayFrame::Client (0) holding ClientMsg::Pong (4).
Bytes pong_frame(uint64_t nonce) {
  Bytes out{0x00, 0x04};
  put_varint(out, nonce);
  return out;
}

// ---- sealing ----

constexpr std::string_view kLabel = "brol-vurn-wss-e2ee-v1";

std::array<uint8_t, 32> frame_key(const std::string& room, const std::string& secret) {
  const std::string material = std::string(kLabel) + room + secret;
  std::array<uint8_t, 32> key{};
  unsigned int n = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &n, EVP_sha256(), nullptr);
  return key;
}
std::array<uint8_t, 12> frame_nonce(uint8_t direction, uint64_t counter) {
  std::array<uint8_t, 12> n{direction};
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// WsRelayFrame::Sealed (3) {counter, ciphertext || tag} of `plain`, viewer direction (1).
Bytes seal(const std::array<uint8_t, 32>& key, uint64_t counter, const Bytes& plain) {
  const auto nonce = frame_nonce(1, counter);
  Bytes ct(plain.size() + 16);
  int n = 0, fin = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &fin);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  Bytes out{0x03};
  put_varint(out, counter);
  put_bytes(out, std::string_view(reinterpret_cast<const char*>(ct.data()), ct.size()));
  return out;
}
// The plaintext of a host-sealed frame (direction 2), or none when the tag fails.
std::optional<Bytes> open_sealed(const std::array<uint8_t, 32>& key, uint64_t counter, const Bytes& sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const auto nonce = frame_nonce(2, counter);
  const size_t len = sealed.size() - 16;
  Bytes plain(len + 1);
  int n = 0, fin = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(c, plain.data(), &n, sealed.data(), static_cast<int>(len));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + len));
  const bool ok = EVP_DecryptFinal_ex(c, plain.data() + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  plain.resize(len);
  return plain;
}

// What the viewer saw, shared with the test thread.
struct Seen {
  std::mutex m;
  bool acked = false;
  int sealed = 0;            // sealed frames received
  int unopened = 0;          // of those, whose tag did not verify
  int plain = 0;             // frames that came unsealed
  int pictures = 0;          // video frames opened
  int wrong_pictures = 0;    // whose bytes differ from what was pushed
  uint64_t last_picture_counter = 0;
};

using ViewerSocket = beast::websocket::stream<beast::tcp_stream>;

// Seals one frame with the next counter and writes it.
asio::awaitable<void> send_sealed(ViewerSocket& ws, const std::array<uint8_t, 32>& key, uint64_t& counter,
                                  const Bytes& plain) {
  co_await ws.async_write(asio::buffer(seal(key, counter++, plain)), asio::use_awaitable);
}

asio::awaitable<void> run_viewer(uint16_t port, std::string room, std::string secret, std::shared_ptr<Seen> seen,
                                 std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  ViewerSocket ws(ex);
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  co_await beast::get_lowest_layer(ws).async_connect(at, asio::use_awaitable);
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer test-token"); }));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/v1/vurn/rooms/" + room + "/stream?role=viewer",
                              asio::use_awaitable);
  ws.binary(true);
  const auto key = frame_key(room, secret);
  uint64_t counter = 0;
  co_await send_sealed(ws, key, counter, hello_frame(secret, "wire viewer", 1280, 720, 1.0f, 4242, 1983));
  beast::flat_buffer buf;
  while (!*stop) {
    buf.clear();
    co_await ws.async_read(buf, asio::use_awaitable);
    if (!ws.got_binary()) continue;
    const auto* p = static_cast<const uint8_t*>(buf.data().data());
    Reader outer{p, p + buf.size()};
    if (outer.byte() != 0x03) {
      std::lock_guard lk(seen->m);
      ++seen->plain;
      continue;
    }
    const uint64_t frame_counter = outer.varint();
    const Bytes sealed = outer.bytes();
    auto plain = outer.ok ? open_sealed(key, frame_counter, sealed) : std::nullopt;
    std::optional<uint64_t> ping;
    {
      std::lock_guard lk(seen->m);
      ++seen->sealed;
      if (!plain) {
        ++seen->unopened;
        continue;
      }
      Reader in{plain->data(), plain->data() + plain->size()};
      const uint8_t kind = in.byte();
      if (kind == 0x01) {  // AgentMsg
        const uint8_t msg = in.byte();
        if (msg == 0x00) seen->acked = true;  // HelloAck
        if (msg == 0x04) ping = in.varint();  // Ping
      } else if (kind == 0x02) {              // VideoFrame: pts, keyframe, data, display
        const uint64_t pts = in.varint();
        const uint8_t keyframe = in.byte();
        const Bytes data = in.bytes();
        in.varint();
        ++seen->pictures;
        if (!in.ok || keyframe != 1 || data != access_unit(pts, true)) ++seen->wrong_pictures;
        seen->last_picture_counter = frame_counter;
      }
    }
    // A Ping is answered with a Pong of the same nonce, sealed like the Hello.
    if (ping) co_await send_sealed(ws, key, counter, pong_frame(*ping));
  }
}

TEST(WireViewer, HelloEncodingMatchesTheWireExample) {
  // ClientMsg::Hello with version 2, an empty token, name "Mac", 800 by 600, scale 1.0,
  // session key 5 and caps 1983, inside WsRelayFrame::Client.
  const Bytes want{0x00, 0x00, 0x02, 0x00, 0x03, 0x4D, 0x61, 0x63, 0xA0, 0x06, 0xD8,
                   0x04, 0x00, 0x00, 0x80, 0x3F, 0x05, 0xBF, 0x0F};
  EXPECT_EQ(hello_frame("", "Mac", 800, 600, 1.0f, 5, 1983), want);
}

TEST(WireViewer, KeepsThePictureThroughTheStreamRelayPastCounter255) {
  // Without presence notices the host's wait ends with the viewer's sealed Hello, so the
  // host seals everything it sends.
  FakeCloud cloud({.stream_presence = false});
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  ASSERT_FALSE(host.token.empty());
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));

  auto seen = std::make_shared<Seen>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::io_context io;
  auto done = asio::co_spawn(io, run_viewer(cloud.port(), host.room, host.token, seen, stop), asio::use_future);
  std::thread viewer([&] { io.run(); });

  ASSERT_TRUE(host.sees(R"({"type":"connected","name":"wire viewer")", 20s));
  // Frames until the viewer has opened pictures sealed past counter 300.
  const auto deadline = Clock::now() + 90s;
  for (uint64_t n = 0; Clock::now() < deadline; ++n) {
    {
      std::lock_guard lk(seen->m);
      if (seen->last_picture_counter > 300 && seen->pictures > 200) break;
    }
    const auto au = access_unit(n, true);
    vurn_agent_push_video_frame(host.agent, 0, au.data(), au.size(), n, true);
    std::this_thread::sleep_for(5ms);
  }
  *stop = true;
  host.stop();  // the relay then ends the viewer's connection, and its read with it
  (void)done.wait_for(10s);
  io.stop();
  viewer.join();
  std::lock_guard lk(seen->m);
  EXPECT_TRUE(seen->acked);
  EXPECT_EQ(seen->plain, 0);
  EXPECT_EQ(seen->unopened, 0) << "of " << seen->sealed << " sealed frames";
  EXPECT_EQ(seen->wrong_pictures, 0);
  EXPECT_GT(seen->pictures, 200);
  EXPECT_GT(seen->last_picture_counter, 300u);
}

}  // namespace wire_viewer_test
