#pragma once
// A test viewer for the host state's end-to-end tests: our QUIC client at the protocol
// level, so that tests see every message, frame and the close code.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "frame_feed.hpp"
#include "viewer_io.hpp"
#include "vurn_net/client.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_proto/messages.hpp"
#include "vurn_proto/pairing.hpp"

class StateViewer {
 public:
  // Connects with the pairing's token (the connection key when the pairing has none, or
  // `token` when given, e.g. a guest ticket) and completes the Hello.
  static std::expected<StateViewer, std::string> connect(agent_test::ViewerIo& io, const std::string& pairing,
                                                         const std::string& name, uint64_t sessionKey,
                                                         const std::string& connectionKey = {},
                                                         const std::string& token = {}) {
    auto parsed = vurn_proto::Pairing::parse(pairing);
    if (!parsed) return std::unexpected(std::string("bad pairing: ") + pairing);
    vurn_net::HelloValues hello;
    hello.token = !token.empty() ? token : parsed->token.empty() ? connectionKey : parsed->token;
    hello.name = name;
    hello.width = 1280;
    hello.height = 720;
    hello.scale = 1.0f;
    hello.session_key = sessionKey;
    auto conn = io.run(open(*parsed, hello));
    if (!conn) return std::unexpected(conn.error().to_string());
    return StateViewer(io, std::move(*conn));
  }

  // The next control message, if one comes within `limit`.
  std::optional<vurn_proto::AgentMsg> nextMessage(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return messages_.next(limit);
  }
  // The next message of type T, skipping others.
  template <class T>
  std::optional<T> waitMessage(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = nextMessage(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (auto* t = m->template get_if<T>()) return *t;
    }
    return std::nullopt;
  }
  // The next video frame, if one comes within `limit`.
  std::optional<vurn_proto::VideoFrame> nextFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!video_.valid()) video_ = agent_test::FrameFeed<vurn_proto::VideoFrame>::ofNextStream(*io_, conn_.conn);
    return video_.next(limit);
  }
  bool send(vurn_proto::ClientMsg msg) { return static_cast<bool>(io_->run(vurn_net::write_frame(conn_.ctrl_tx, msg))); }
  // Ends the connection from this side, as a viewer does once it has been kicked.
  void close() { conn_.conn.close(0, "bye"); }
  // How the connection ended, if it does within `limit`.
  std::optional<vurn_net::CloseInfo> closed(std::chrono::milliseconds limit) {
    return io_->run(agent_test::within(conn_.conn.closed(), limit),
                    std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(10));
  }

 private:
  StateViewer(agent_test::ViewerIo& io, vurn_net::ClientConn conn)
      : io_(&io), conn_(std::move(conn)), messages_(io, std::move(conn_.ctrl_rx)) {}
  // g++ 12 mishandles prvalue arguments of by-value coroutine parameters: the coroutine
  // takes references (the caller waits for it) and makes named copies.
  static vurn_net::Task<vurn_net::Result<vurn_net::ClientConn>> open(const vurn_proto::Pairing& pairing,
                                                                   const vurn_net::HelloValues& hello) {
    vurn_proto::Pairing p = pairing;
    vurn_net::HelloValues h = hello;
    co_return co_await vurn_net::VurnClient::connect(std::move(p), std::move(h));
  }

  agent_test::ViewerIo* io_;
  vurn_net::ClientConn conn_;
  agent_test::FrameFeed<vurn_proto::AgentMsg> messages_;
  agent_test::FrameFeed<vurn_proto::VideoFrame> video_;
};
