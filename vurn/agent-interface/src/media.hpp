#pragma once
// What the application pushes and how it reaches every viewer session: configuration
// cells, per-display video fan-outs, the shared audio fan-out, approval and share links.
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "args.hpp"
#include "sync.hpp"
#include "vurn_proto/messages.hpp"
#include "vurn_proto/tickets.hpp"

namespace vurn_agent_ffi {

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
using VideoCell = LatestValue<VideoCfgMap>;
using AudioCfgCell = LatestValue<std::optional<AudioCfg>>;
using DisplayCell = LatestValue<std::optional<DisplayList>>;
using VideoFanOut = FanOut<vurn_proto::VideoFrame>;
using AudioFanOut = FanOut<vurn_proto::AudioFrame>;
using FramePtr = std::shared_ptr<const vurn_proto::VideoFrame>;
// A session's video queue: the forwarding tasks wait while it is full.
using VideoQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, FramePtr)>;

inline constexpr std::size_t kEventCapacity = 1024;
inline constexpr std::size_t kClipboardCapacity = 32;
inline constexpr std::size_t kLoupeCapacity = 4;
inline constexpr std::size_t kKickCapacity = 8;
inline constexpr std::size_t kAudioCapacity = 64;
inline constexpr std::size_t kVideoCapacity = 64;
inline constexpr std::size_t kViewerQueueFrames = 64;

// Per-display video fan-outs that exist while a display has subscribers.
class DisplayStreams {
 public:
  explicit DisplayStreams(std::shared_ptr<EventQueue> events) : events_(std::move(events)) {}

  // Takes a receiver of the display's fan-out, creating it (and writing
  // "startDisplay") for the first subscriber.
  std::unique_ptr<VideoFanOut::Receiver> acquire(std::uint32_t id, const asio::any_io_executor& ex);
  // Drops one subscriber; the last one removes the fan-out and writes "stopDisplay".
  void release(std::uint32_t id, bool now);
  // Sends a frame to the display's subscribers; dropped when the display has none.
  void push(std::uint32_t id, FramePtr frame);
  std::uint64_t subscribers(std::uint32_t id) const;

 private:
  struct Entry {
    std::shared_ptr<VideoFanOut> fanout;
    std::uint64_t count = 0;
  };
  std::shared_ptr<EventQueue> events_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> map_;
};

// One session's displays and its video queue.
class ViewerSubscriptions {
 public:
  ViewerSubscriptions(std::shared_ptr<DisplayStreams> streams, std::shared_ptr<EventQueue> events,
                      asio::strand<asio::any_io_executor> strand,
                      std::shared_ptr<std::atomic<bool>> tearing_down);
  ~ViewerSubscriptions();  // releases every display with the stop-now flag
  ViewerSubscriptions(const ViewerSubscriptions&) = delete;
  ViewerSubscriptions& operator=(const ViewerSubscriptions&) = delete;

  // All three run on the session's strand.
  void subscribe(std::uint32_t id);
  void unsubscribe(std::uint32_t id);
  void select(std::uint32_t id);
  void release_all();

  bool subscribed(std::uint32_t id) const { return tasks_.count(id) != 0; }
  std::vector<std::uint32_t> ids() const;
  VideoQueue& queue() { return *queue_; }
  std::shared_ptr<VideoQueue> queue_ptr() { return queue_; }
  void set_stop_now(bool v) { stop_now_ = v; }

 private:
  void stop_task(const std::shared_ptr<asio::cancellation_signal>& sig);
  std::shared_ptr<DisplayStreams> streams_;
  std::shared_ptr<EventQueue> events_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<VideoQueue> queue_;
  std::shared_ptr<std::atomic<bool>> tearing_down_;
  std::map<std::uint32_t, std::shared_ptr<asio::cancellation_signal>> tasks_;
  bool stop_now_ = false;
};

class AudioStream;

// One session's audio subscription; releasing it may write "stopAudio".
class AudioSub {
 public:
  AudioSub(std::shared_ptr<AudioStream> stream, std::unique_ptr<AudioFanOut::Receiver> rx)
      : stream_(std::move(stream)), rx_(std::move(rx)) {}
  ~AudioSub();
  AudioFanOut::Receiver& receiver() { return *rx_; }

 private:
  std::shared_ptr<AudioStream> stream_;
  std::unique_ptr<AudioFanOut::Receiver> rx_;
};

class AudioStream : public std::enable_shared_from_this<AudioStream> {
 public:
  explicit AudioStream(std::shared_ptr<EventQueue> events)
      : events_(std::move(events)), fanout_(kAudioCapacity) {}
  std::unique_ptr<AudioSub> acquire(bool opus_wish, const asio::any_io_executor& ex);
  void release();
  void push(vurn_proto::AudioFrame frame) { fanout_.send(std::move(frame)); }
  void close() { fanout_.close(); }
  std::uint64_t subscribers() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::shared_ptr<EventQueue> events_;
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

// Revoked share links and the per-link limit of simultaneous viewers.
class SharePolicy {
 public:
  explicit SharePolicy(std::shared_ptr<SessionTable> table) : table_(std::move(table)) {}
  // nullopt admits; else the refusal code (9 revoked, 10 too many viewers).
  std::optional<std::uint16_t> check(const vurn_proto::GuestTicketClaims& claims) const;
  bool is_revoked(std::uint64_t link_id) const {
    std::lock_guard lk(mu_);
    return revoked_.count(link_id) != 0;
  }
  void revoke(std::uint64_t link_id) {
    std::lock_guard lk(mu_);
    revoked_.insert(link_id);
  }

 private:
  std::shared_ptr<SessionTable> table_;
  mutable std::mutex mu_;
  std::unordered_set<std::uint64_t> revoked_;
};

std::vector<vurn_proto::QualityOption> agent_quality_options();
bool opus_negotiation_enabled();

}  // namespace vurn_agent_ffi
