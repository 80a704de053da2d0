#pragma once
// The QUIC viewer session: from an accepted Hello to the viewer's end.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media.hpp"
#include "vurn_net/quic.hpp"
#include "vurn_proto/tickets.hpp"

namespace vurn_agent_ffi {

// Everything a session shares with the agent and with other sessions.
struct AgentShared {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<DisplayStreams> displays;
  std::shared_ptr<AudioStream> audio;
  std::shared_ptr<VideoCell> video_cfg;
  std::shared_ptr<AudioCfgCell> audio_cfg;
  std::shared_ptr<DisplayCell> display_list;
  std::shared_ptr<FanOut<std::string>> clipboard;
  std::shared_ptr<FanOut<std::vector<std::uint8_t>>> loupe;
  std::shared_ptr<FanOut<std::uint64_t>> kicks;
  std::shared_ptr<std::atomic<bool>> viewer_connected;
  std::shared_ptr<Approval> approval;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<SharePolicy> share;
  std::shared_ptr<std::atomic<std::uint64_t>> last_kicked;
  // Bumped on every link revocation; sessions of a revoked link then end as kicked.
  std::shared_ptr<LatestValue<std::uint64_t>> revocations;
  // Set while the runtime is being torn down: nothing may be posted to it any more.
  std::shared_ptr<std::atomic<bool>> tearing_down;
};

// What the host keeps of a viewer's Hello.
struct ViewerHello {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 0;
  std::uint64_t session_key = 0;
  std::uint64_t caps = 0;
  std::optional<vurn_proto::GuestTicketClaims> guest;
};

// An admitted QUIC viewer: its connection and both halves of the control stream.
// `keep` holds whatever must outlive the connection (a relay endpoint).
struct QuicViewer {
  vurn_net::Connection conn;
  vurn_net::SendStream ctrl_tx;
  vurn_net::RecvStream ctrl_rx;
  ViewerHello hello;
  std::shared_ptr<void> keep;
};

inline constexpr std::chrono::milliseconds kKickResendInterval{700};

// Serves one viewer to its end on `strand`. When the awaiting task is cancelled (the
// agent stops), the session is abandoned: its structures are released but no
// "disconnected" is written and the table entry stays.
boost::asio::awaitable<void> run_quic_session(std::shared_ptr<AgentShared> agent, QuicViewer viewer,
                                              boost::asio::strand<boost::asio::any_io_executor> strand);

// Completes at the deadline; never without one.
boost::asio::awaitable<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vurn_agent_ffi
