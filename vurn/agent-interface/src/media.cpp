/*
 * Counts who watches each display and who listens to the audio, and queues a start or stop event
 * for the application when the first subscriber comes or the last one goes. A pushed frame enters
 * its display's fan-out; one forwarding task per session and display moves it on into that
 * session's single video queue. Mutexes guard the shared counts, while a session's own
 * subscriptions have no lock and rely on its strand. The share link check compares a guest's
 * ticket with the revoked links and the live sessions.
 */
#include "media.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "vurn_proto/event_json.hpp"

namespace vurn_agent_ffi {

// The count and the event change under one lock, so start and stop events are queued in the order
// the count changed. The receiver exists before the application is told to start, so the first
// frame already has a taker.
VideoRx DisplayStreams::acquire(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto& e = map_[id];
  if (!e.fanout) e.fanout = std::make_shared<VideoFanOut>(kVideoCapacity);
  e.count += 1;
  auto rx = e.fanout->subscribe();
  if (e.count == 1) events_.try_push(event_start_display(id));
  return rx;
}

void DisplayStreams::release(std::uint32_t id, bool now) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  std::uint64_t before = it->second.count;
  if (it->second.count > 0) it->second.count -= 1;
  if (before > 1) return;
  // Closing ends a forwarding task that still waits on its receiver. Erasing also drops the frame
  // pool; frames still in flight live on through their own references.
  it->second.fanout->close();
  map_.erase(it);
  events_.try_push(event_stop_display(id, now));
}

void DisplayStreams::push(std::uint32_t id, FramePtr frame) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end() || !it->second.fanout) return;
  it->second.fanout->send(std::move(frame));
}

std::shared_ptr<vurn_proto::VideoFrame> DisplayStreams::FramePool::take() {
  // Runs under mu_, and the pool alone hands out these frames, so a count of 1 cannot rise behind
  // the scan. The returned copy makes it 2, which keeps the next take off this buffer.
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    auto& f = frames_[(next_ + i) % frames_.size()];
    if (f.use_count() == 1) {
      // The last other holder let go with a release; see its writes before reusing the buffer.
      std::atomic_thread_fence(std::memory_order_acquire);
      next_ = (next_ + i + 1) % frames_.size();
      return f;
    }
  }
  auto f = std::make_shared<vurn_proto::VideoFrame>();
  if (frames_.size() < kPooledFrames) {
    // The new frame goes in just before the oldest, so the ring stays ordered by age. With [B, A]
    // and next_ 1, both busy, C gives [B, C, A] and next_ 2: the next scan starts at A.
    frames_.insert(frames_.begin() + static_cast<std::ptrdiff_t>(next_), f);
    next_ = (next_ + 1) % frames_.size();
  }
  return f;
}

void DisplayStreams::push_copy(std::uint32_t id, std::uint64_t pts, bool keyframe, const std::uint8_t* data,
                               std::size_t len) {
  // Only the lookup and the take need the lock; the payload is copied after it, so a large frame
  // does not hold up other displays. The shared pointer keeps the fan-out alive if release erases
  // the entry meanwhile.
  std::shared_ptr<VideoFanOut> fanout;
  std::shared_ptr<vurn_proto::VideoFrame> frame;
  {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end() || !it->second.fanout) return;
    fanout = it->second.fanout;
    frame = it->second.pool.take();
  }
  frame->pts = pts;
  frame->keyframe = keyframe;
  frame->display = id;
  frame->data.assign(data, data + len);
  fanout->send(FramePtr(std::move(frame)));
}

std::uint64_t DisplayStreams::subscribers(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? 0 : it->second.count;
}

namespace {

// Moves one display's frames into the session's video queue from the first key frame
// on. After a lag the gate is set up again and a key frame is asked for, so the viewer
// never decodes frames that refer to ones it lost.
asio::awaitable<void> forward_display(VideoRx rx, VideoQueue queue, EventQueue events) {
  bool seen_key = false;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      if (std::holds_alternative<async::Closed>(r.error())) co_return;
      seen_key = false;
      events.try_push(event_request_keyframe());
      continue;
    }
    FramePtr frame = std::move(*r);
    if (!seen_key) {
      if (!frame->keyframe) continue;
      seen_key = true;
    }
    // While this waits on a full queue, frames pile up in the fan-out, so a slow viewer shows up
    // as a lag there.
    if (!co_await queue.push(std::move(frame))) co_return;  // the session's queue closed
  }
}

}  // namespace

ViewerSubscriptions::ViewerSubscriptions(std::shared_ptr<DisplayStreams> streams, EventQueue events,
                                         asio::strand<asio::any_io_executor> strand,
                                         std::shared_ptr<std::atomic<bool>> tearing_down)
    : streams_(std::move(streams)), events_(std::move(events)), strand_(std::move(strand)),
      queue_(kViewerQueueFrames), tearing_down_(std::move(tearing_down)) {}

ViewerSubscriptions::~ViewerSubscriptions() { release_all(); }

std::vector<std::uint32_t> ViewerSubscriptions::ids() const {
  std::vector<std::uint32_t> out;
  for (auto& [id, _] : tasks_) out.push_back(id);
  return out;
}

void ViewerSubscriptions::subscribe(std::uint32_t id) {
  if (tasks_.count(id)) return;
  auto rx = streams_->acquire(id);
  auto sig = std::make_shared<asio::cancellation_signal>();
  tasks_[id] = sig;
  // The handler holds the signal so that it outlives the task using its slot, even after tasks_
  // has dropped it.
  asio::co_spawn(strand_, forward_display(std::move(rx), queue_, events_),
                 asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
}

void ViewerSubscriptions::unsubscribe(std::uint32_t id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  auto sig = it->second;
  tasks_.erase(it);
  stop_task(sig);
  streams_->release(id, false);
}

void ViewerSubscriptions::select(std::uint32_t id) {
  // ids() returns a copy, which lets unsubscribe erase from tasks_ during the loop. A display that
  // is already subscribed keeps its running task.
  for (auto other : ids())
    if (other != id) unsubscribe(other);
  subscribe(id);
}

void ViewerSubscriptions::release_all() {
  // Emptying tasks_ first means that a second call, such as the destructor's after an explicit
  // one, releases no display twice.
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (auto& [id, sig] : tasks) {
    stop_task(sig);
    streams_->release(id, stop_now_);
  }
  queue_.close();
}

void ViewerSubscriptions::stop_task(const std::shared_ptr<asio::cancellation_signal>& sig) {
  // Cancellation signals are not thread-safe: emit on the strand the task runs on. While
  // the runtime is being torn down nothing may be posted; the tasks die with it.
  if (tearing_down_ && tearing_down_->load()) return;
  asio::dispatch(strand_, [sig] { sig->emit(asio::cancellation_type::terminal); });
}

AudioSub::~AudioSub() {
  rx_.reset();
  stream_->release();
}

// Only the first subscriber's wish picks the codec; later ones join what was started.
// shared_from_this needs the stream to be owned by a shared_ptr.
std::unique_ptr<AudioSub> AudioStream::acquire(bool opus_wish) {
  std::lock_guard lk(mu_);
  count_ += 1;
  auto rx = fanout_.subscribe();
  if (count_ == 1)
    events_.try_push(event_start_audio(opus_wish ? vurn_proto::AudioCodec::Opus : vurn_proto::AudioCodec::AacLc));
  return std::make_unique<AudioSub>(shared_from_this(), std::move(rx));
}

void AudioStream::release() {
  std::lock_guard lk(mu_);
  std::uint64_t before = count_;
  if (count_ > 0) count_ -= 1;
  if (before < 2) events_.try_push(event_stop_audio());
}

// The check captures the two shared pointers, not this, so copies of the guest policy stay usable
// after this object is gone and still see later revocations.
SharePolicy::SharePolicy(std::shared_ptr<SessionTable> table)
    : table_(std::move(table)),
      revoked_(std::make_shared<Revoked>()),
      guest_([table = table_, revoked = revoked_](const vurn_proto::GuestTicketClaims& c) {
        return check_link(*table, *revoked, c);
      }) {}

std::optional<std::uint16_t> SharePolicy::check(const vurn_proto::GuestTicketClaims& claims) const {
  return check_link(*table_, *revoked_, claims);
}

std::optional<std::uint16_t> SharePolicy::check_link(SessionTable& table, Revoked& revoked,
                                                     const vurn_proto::GuestTicketClaims& claims) {
  {
    std::lock_guard lk(revoked.mu);
    if (revoked.ids.count(claims.link_id)) return 9;
  }
  std::size_t live = 0;
  {
    std::lock_guard lk(table.mu);
    for (auto& [_, info] : table.map)
      if (info.link && *info.link == claims.link_id) ++live;
  }
  // live counts sessions already in the table: a limit of 2 admits a guest with 1 live and refuses
  // with 2. A limit of 0 admits nobody.
  if (claims.max_concurrent <= live) return 10;
  return std::nullopt;
}

std::vector<vurn_proto::QualityOption> agent_quality_options() { return {{3, "xHD"}, {0, "HD"}, {1, "SD"}}; }

// Only the variable's presence counts; an empty value still turns this on.
bool opus_negotiation_enabled() { return std::getenv("BROLVANE_VURN_OPUS") != nullptr; }

}  // namespace vurn_agent_ffi
