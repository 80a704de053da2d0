#pragma once
// Viewer sessions: from an admitted Hello to the viewer's end. One session loop serves
// every transport; a ViewerLink says how messages, frames and the end travel on each.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "held_input.hpp"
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
  std::shared_ptr<TroubleCell> picture_trouble;
  std::shared_ptr<ClipboardFanOut> clipboard;
  // Characters of a viewer's text that the desktop could not type.
  std::shared_ptr<ClipboardFanOut> not_typed;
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
  // Which viewers hold which keys and buttons down on the desktop.
  std::shared_ptr<DesktopHolds> holds = std::make_shared<DesktopHolds>();
  // Set while the runtime is being torn down: nothing may be posted to it any more.
  std::shared_ptr<std::atomic<bool>> tearing_down;
};

inline constexpr std::chrono::milliseconds kKickResendInterval{700};

// How one session reaches its viewer. Used from the session's strand only.
class ViewerLink {
 public:
  virtual ~ViewerLink() = default;
  // The tag of the session's diagnostic lines ("quic", "webrtc", "ws").
  virtual const char* label() const = 0;
  // Relay data transports: pings every 2 s, the end after 8 s of silence, a second
  // Hello ends the session, and the transport's loss is watched.
  virtual bool relayed() const = 0;
  // Each false when the message or frame could not be sent (the session then ends).
  virtual boost::asio::awaitable<bool> send_msg(vurn_proto::AgentMsg msg) = 0;
  virtual boost::asio::awaitable<bool> send_video(FramePtr frame) = 0;
  virtual boost::asio::awaitable<bool> send_audio(AudioPtr frame) = 0;
  // The viewer switched audio off.
  virtual void audio_stopped() {}
  // The viewer's next message; none once its side has ended.
  virtual boost::asio::awaitable<std::optional<vurn_proto::ClientMsg>> recv() = 0;
  // Completes when the transport reports itself lost.
  virtual boost::asio::awaitable<void> lost() = 0;
  // Whether the viewer's side ended with its own orderly close.
  virtual bool closed_by_viewer() const { return false; }
  // When the transport itself last heard from the viewer (its acknowledgements and
  // keep-alives); the epoch where it does not tell.
  virtual std::chrono::steady_clock::time_point last_heard() const { return {}; }
  // While the viewer holds keys or buttons down, its traffic is watched closely: a transport
  // whose own packets show that the viewer is there makes them come often.
  virtual void watch_closely(bool on) { (void)on; }
  // Ends the connection: after an ignored kick, after silence.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Serves an admitted viewer to its end on `strand`: "connected", display 0, the session
// loop, then "disconnected". Its key is in the live-session table already and its
// receivers of the clipboard, tile and kick channels were taken before. When
// `opening_sent` is false the loop begins with the quality options and the approval
// notice. When the awaiting task is cancelled (the agent stops), the session is
// abandoned: its structures are released but no "disconnected" is written and the table
// entry stays.
struct SessionReceivers {
  async::FanOutReceiver<TextPtr> clipboard;
  async::FanOutReceiver<BytesPtr> loupe;
  async::FanOutReceiver<KickOrder> kicks;
  static SessionReceivers take(AgentShared& agent) {
    return SessionReceivers{agent.clipboard->subscribe(), agent.loupe->subscribe(), agent.kicks->subscribe()};
  }
};
boost::asio::awaitable<void> serve_admitted(std::shared_ptr<AgentShared> agent, std::shared_ptr<ViewerLink> link,
                                            vurn_net::ClientHello hello, SessionReceivers receivers,
                                            bool opening_sent, boost::asio::strand<boost::asio::any_io_executor> strand);

// A viewer that came over QUIC (directly or through the QUIC relay).
boost::asio::awaitable<void> run_quic_session(std::shared_ptr<AgentShared> agent, vurn_net::AgentConn viewer,
                                              boost::asio::strand<boost::asio::any_io_executor> strand);

// Enters a viewer's key in the live-session table; false (and nothing entered) for key
// 0, which would mean "every session" to a kick, and for a key already live.
bool enter_session(AgentShared& agent, std::uint64_t key, std::optional<std::uint64_t> link);

// The QUIC server's check before a HelloAck: a viewer whose session key is the
// last-kicked one passes (its session tells it "disconnected by host"); any other needs
// a key that enter_session would take.
bool quic_session_admissible(const AgentShared& agent, std::uint64_t key);

// Completes at the deadline; never without one.
boost::asio::awaitable<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vurn_agent_ffi
