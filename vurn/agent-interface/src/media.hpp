#pragma once
// What the application pushes and how it reaches every viewer session: configuration
// cells, per-display video fan-outs, the shared audio fan-out, approval and share links.
//
// Streamed entries travel as shared pointers to immutable values, so handing one frame
// to many viewers copies a pointer per viewer, never the payload.
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <brolvane/common/async/bounded_queue.hpp>
#include <brolvane/common/async/fan_out.hpp>
#include <brolvane/common/async/latest_value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "args.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_proto/messages.hpp"
#include "vurn_proto/tickets.hpp"

namespace vurn_agent_ffi {

namespace asio = boost::asio;
namespace async = brolvane::common::async;

struct VideoCfg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VideoCfg&) const = default;
};

struct AudioCfg {
  std::vector<std::uint8_t> config;  // AAC AudioSpecificConfig; empty for Opus
  std::uint32_t sample_rate = 0;
  vurn_proto::AudioCodec codec = vurn_proto::AudioCodec::AacLc;
  std::uint8_t channels = 0;
  bool operator==(const AudioCfg&) const = default;
};

using VideoCfgMap = std::map<std::uint32_t, VideoCfg>;
using VideoCell = async::LatestValue<VideoCfgMap>;
using AudioCfgCell = async::LatestValue<std::optional<AudioCfg>>;
using DisplayCell = async::LatestValue<std::optional<DisplayList>>;
// Why the picture does not come; empty while it does.
using TroubleCell = async::LatestValue<std::string>;

using FramePtr = std::shared_ptr<const vurn_proto::VideoFrame>;
using AudioPtr = std::shared_ptr<const vurn_proto::AudioFrame>;
using TextPtr = std::shared_ptr<const std::string>;
using BytesPtr = std::shared_ptr<const std::vector<std::uint8_t>>;

using VideoFanOut = async::FanOut<FramePtr>;
using AudioFanOut = async::FanOut<AudioPtr>;
using ClipboardFanOut = async::FanOut<TextPtr>;
using LoupeFanOut = async::FanOut<BytesPtr>;
// A kick: the session it ends (0 = every session) and the reason the viewer is given.
struct KickOrder {
  std::uint64_t key = 0;
  const char* reason = vurn_proto::agent_msg::kKickedByHost;
};
using KickFanOut = async::FanOut<KickOrder>;
using VideoRx = async::FanOutReceiver<FramePtr>;
using AudioRx = async::FanOutReceiver<AudioPtr>;
// The application's event queue (many writers that never wait, one reader at a time).
using EventQueue = async::BoundedQueue<std::string>;
// A session's video queue: the forwarding tasks wait while it is full.
using VideoQueue = async::BoundedQueue<FramePtr>;

inline constexpr std::size_t kEventCapacity = 1024;
inline constexpr std::size_t kClipboardCapacity = 32;
inline constexpr std::size_t kLoupeCapacity = 4;
inline constexpr std::size_t kKickCapacity = 8;
inline constexpr std::size_t kAudioCapacity = 64;
inline constexpr std::size_t kVideoCapacity = 64;
inline constexpr std::size_t kViewerQueueFrames = 64;
// Frames a display keeps for reuse: what its fan-out holds, one viewer queue's worth and a few
// being written; beyond that a push allocates as before.
inline constexpr std::size_t kPooledFrames = kVideoCapacity + kViewerQueueFrames + 8;

// Per-display video fan-outs that exist while a display has subscribers.
class DisplayStreams {
 public:
  explicit DisplayStreams(EventQueue events) : events_(std::move(events)) {}

  // Takes a receiver of the display's fan-out, creating it (and writing
  // "startDisplay") for the first subscriber.
  VideoRx acquire(std::uint32_t id);
  // Drops one subscriber; the last one removes the fan-out and writes "stopDisplay".
  void release(std::uint32_t id, bool now);
  // Sends a frame to the display's subscribers; dropped when the display has none.
  void push(std::uint32_t id, FramePtr frame);
  // Sends a copy of `len` bytes at `data` as one frame, in a buffer the display reuses once
  // every viewer is done with it; nothing is copied when the display has no subscribers.
  void push_copy(std::uint32_t id, std::uint64_t pts, bool keyframe, const std::uint8_t* data, std::size_t len);
  std::uint64_t subscribers(std::uint32_t id) const;

 private:
  // Frames a display hands out, kept for reuse: a frame is free again when the pool holds
  // the only reference. Frames are released in about the order they were sent, so the scan
  // starts after the one taken last.
  class FramePool {
   public:
    std::shared_ptr<vurn_proto::VideoFrame> take();

   private:
    std::vector<std::shared_ptr<vurn_proto::VideoFrame>> frames_;
    std::size_t next_ = 0;
  };
  struct Entry {
    std::shared_ptr<VideoFanOut> fanout;
    std::uint64_t count = 0;
    FramePool pool;
  };
  EventQueue events_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> map_;
};

// One session's displays and its video queue. Used only on the session's strand.
class ViewerSubscriptions {
 public:
  ViewerSubscriptions(std::shared_ptr<DisplayStreams> streams, EventQueue events,
                      asio::strand<asio::any_io_executor> strand, std::shared_ptr<std::atomic<bool>> tearing_down);
  ~ViewerSubscriptions();  // releases every display with the stop-now flag
  ViewerSubscriptions(const ViewerSubscriptions&) = delete;
  ViewerSubscriptions& operator=(const ViewerSubscriptions&) = delete;

  void subscribe(std::uint32_t id);
  void unsubscribe(std::uint32_t id);
  void select(std::uint32_t id);
  void release_all();

  bool subscribed(std::uint32_t id) const { return tasks_.count(id) != 0; }
  std::vector<std::uint32_t> ids() const;
  VideoQueue& queue() { return queue_; }
  void set_stop_now(bool v) { stop_now_ = v; }

 private:
  void stop_task(const std::shared_ptr<asio::cancellation_signal>& sig);
  std::shared_ptr<DisplayStreams> streams_;
  EventQueue events_;
  asio::strand<asio::any_io_executor> strand_;
  VideoQueue queue_;
  std::shared_ptr<std::atomic<bool>> tearing_down_;
  std::map<std::uint32_t, std::shared_ptr<asio::cancellation_signal>> tasks_;
  bool stop_now_ = false;
};

class AudioStream;

// One session's audio subscription; releasing it may write "stopAudio".
class AudioSub {
 public:
  AudioSub(std::shared_ptr<AudioStream> stream, AudioRx rx)
      : stream_(std::move(stream)), rx_(std::make_shared<AudioRx>(std::move(rx))) {}
  // Releases the stream at once (its last release stops the audio); the receiver lives
  // on while a reader that took it still finishes a wait on it.
  ~AudioSub();
  AudioSub(const AudioSub&) = delete;
  AudioSub& operator=(const AudioSub&) = delete;
  std::shared_ptr<AudioRx> receiver() const { return rx_; }

 private:
  std::shared_ptr<AudioStream> stream_;
  std::shared_ptr<AudioRx> rx_;
};

class AudioStream : public std::enable_shared_from_this<AudioStream> {
 public:
  explicit AudioStream(EventQueue events) : events_(std::move(events)), fanout_(kAudioCapacity) {}
  std::unique_ptr<AudioSub> acquire(bool opus_wish);
  void release();
  void push(AudioPtr frame) { fanout_.send(std::move(frame)); }
  std::uint64_t subscribers() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  EventQueue events_;
  AudioFanOut fanout_;
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
};

class Approval {
 public:
  explicit Approval(bool require) : require_(require) {}
  bool is_pending(std::uint64_t key) const {
    if (!require_.load(std::memory_order_acquire)) return false;
    std::lock_guard lk(mu_);
    return approved_.count(key) == 0;
  }
  bool may_stream(std::uint64_t key) const { return !is_pending(key); }
  void approve(std::uint64_t key) {
    std::lock_guard lk(mu_);
    approved_.insert(key);
  }
  void revoke(std::uint64_t key) {
    std::lock_guard lk(mu_);
    approved_.erase(key);
  }
  void set_require(bool v) { require_.store(v, std::memory_order_release); }

 private:
  std::atomic<bool> require_;
  mutable std::mutex mu_;
  std::unordered_set<std::uint64_t> approved_;
};

struct SessionInfo {
  std::optional<std::uint64_t> link;
};

struct SessionTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, SessionInfo> map;
};

// Revoked share links and the per-link limit of simultaneous viewers; holds the guest
// ticket policy that the QUIC server also received.
class SharePolicy {
 public:
  explicit SharePolicy(std::shared_ptr<SessionTable> table);
  // nullopt admits; else the refusal code (9 revoked, 10 too many viewers).
  std::optional<std::uint16_t> check(const vurn_proto::GuestTicketClaims& claims) const;
  bool is_revoked(std::uint64_t link_id) const {
    std::lock_guard lk(revoked_->mu);
    return revoked_->ids.count(link_id) != 0;
  }
  void revoke(std::uint64_t link_id) {
    std::lock_guard lk(revoked_->mu);
    revoked_->ids.insert(link_id);
  }
  // Copies share the secret and the link check.
  vurn_net::GuestPolicy& guest() { return guest_; }

 private:
  struct Revoked {
    std::mutex mu;
    std::unordered_set<std::uint64_t> ids;
  };
  static std::optional<std::uint16_t> check_link(SessionTable& table, Revoked& revoked,
                                                 const vurn_proto::GuestTicketClaims& claims);
  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<Revoked> revoked_;
  vurn_net::GuestPolicy guest_;
};

std::vector<vurn_proto::QualityOption> agent_quality_options();
bool opus_negotiation_enabled();

}  // namespace vurn_agent_ffi
