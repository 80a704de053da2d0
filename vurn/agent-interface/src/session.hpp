#pragma once
// The QUIC viewer session: from an accepted Hello to the viewer's end.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "media.hpp"
#include "vurn_net/server.hpp"

namespace vurn_agent_ffi {

// Everything a session shares with the agent and with other sessions.
struct AgentShared {
  EventQueue events{kEventCapacity};
  std::shared_ptr<DisplayStreams> displays;
  std::shared_ptr<AudioStream> audio;
  std::shared_ptr<AudioCfgCell> audio_cfg;
  std::shared_ptr<VideoCell> video_cfg;
  std::shared_ptr<DisplayCell> display_list;
  std::shared_ptr<ClipboardFanOut> clipboard;
  std::shared_ptr<LoupeFanOut> loupe;
  std::shared_ptr<KickFanOut> kicks;
  std::shared_ptr<std::atomic<bool>> viewer_connected;
  std::shared_ptr<Approval> approval;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<SharePolicy> share;
  // The session key most recently kicked (0 = none).
  std::shared_ptr<std::atomic<std::uint64_t>> last_kicked;
  // Bumped on every link revocation; every guest session checks its link then, so a
  // revocation reaches all of a link's sessions however many there are.
  std::shared_ptr<async::LatestValue<std::uint64_t>> revocations;
  // Set while the runtime is being torn down: nothing may be posted to it any more.
  std::shared_ptr<std::atomic<bool>> tearing_down;
};

inline constexpr std::chrono::milliseconds kKickResendInterval{700};

// Serves one viewer to its end on `strand`. When the awaiting task is cancelled (the
// agent stops), the session is abandoned: its structures are released but no
// "disconnected" is written and the table entry stays.
boost::asio::awaitable<void> run_quic_session(std::shared_ptr<AgentShared> agent, vurn_net::AgentConn viewer,
                                              boost::asio::strand<boost::asio::any_io_executor> strand);

// Completes at the deadline; never without one.
boost::asio::awaitable<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vurn_agent_ffi
