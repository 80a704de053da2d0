/*
 * Drives a viewer session with one loop that feeds frames to the sink and one that dispatches
 * events. They meet in the sink: when the event loop resets it, the frame loop notices the changed
 * reset count and asks for a key frame. Both check for a stop between polls, so a stop request may
 * wait for the current poll to return.
 */
#include "viewer/ViewerLoops.hpp"

#include <variant>

namespace ViewerLoops {

void runFrames(ViewerConnection& viewer, VideoSink& sink, const FrameHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  const auto now = [&] { return hooks.now ? hooks.now() : Clock::now(); };
  Clock::time_point lastRequest = now();
  auto request = [&] {
    viewer.requestKeyframe();
    lastRequest = now();
  };
  viewer.requestKeyframe();
  lastRequest = now();
  if (viewer.isStopRequested()) return;
  bool keyframeSeen = false;
  bool afterReset = false;  // reset elsewhere and no key frame since
  uint64_t resetsSeen = sink.resets();
  // The high start value lets the very first poll ask again if it brings no key frame; later
  // requests on this path wait for five polls.
  int64_t polls = 0, sinceRequest = 99, frames = 0;
  while (!viewer.isClosed()) {
    ++sinceRequest;
    const int64_t n = polls + 1;
    if (auto frame = viewer.pollFrame(kFramePollMs)) {
      sink.render(frame->data, frame->ptsMs);
      ++frames;
      if (frame->keyframe) {
        keyframeSeen = true;
        afterReset = false;
        if (hooks.keyframe) hooks.keyframe();
      }
    }
    sink.refresh();
    if (sink.resets() != resetsSeen) {
      // Someone else reset the sink: what it shows now waits for a key frame.
      resetsSeen = sink.resets();
      keyframeSeen = false;
      // The zero time makes the retry gap count as passed. Further resets before a key frame leave
      // the time alone, so a burst of them does not cause a burst of requests.
      if (!afterReset) lastRequest = Clock::time_point{};  // ask at once
      afterReset = true;
    }
    if (sink.requiresFlush()) {
      sink.reset();
      // Takes the count again so that this loop's own reset is not mistaken for one made elsewhere
      // on the next pass.
      resetsSeen = sink.resets();
      if (sinceRequest > 4) {
        request();
        sinceRequest = 0;
        keyframeSeen = false;
      }
    } else if (!keyframeSeen && sinceRequest > 4) {
      request();
      // This path counts polls, and the one below measures time: frames that arrive quickly make
      // five polls pass sooner than five full timeouts.
      sinceRequest = 0;
    } else if (afterReset && now() - lastRequest >= kKeyframeRetry) {
      request();
      sinceRequest = 0;
    }
    // n counts from 1, so the notice comes at polls 15, 20, 25 and so on, the first after at most
    // about 3 seconds of waiting in polls.
    if (!keyframeSeen && n >= 15 && n % 5 == 0 && hooks.noKeyframeYet) hooks.noKeyframeYet(frames);
    ++polls;
    if (viewer.isStopRequested()) return;
  }
}

void runEvents(ViewerConnection& viewer, VideoSink& sink, const EventHooks& hooks) {
  if (!viewer.isStopRequested()) {
    while (!viewer.isClosed()) {
      if (auto event = viewer.pollEvent(kEventPollMs)) {
        if (std::holds_alternative<VurnViewer::VideoConfig>(*event)) {
          sink.reset();
        } else if (auto* c = std::get_if<VurnViewer::Clipboard>(&*event)) {
          if (hooks.clipboard) hooks.clipboard(c->text);
        } else if (std::holds_alternative<VurnViewer::Kicked>(*event)) {
          if (hooks.kicked) hooks.kicked();
        } else if (std::holds_alternative<VurnViewer::PendingApproval>(*event)) {
          if (hooks.pendingApproval) hooks.pendingApproval();
        } else if (auto* t = std::get_if<VurnViewer::HostTrouble>(&*event)) {
          if (hooks.hostTrouble) hooks.hostTrouble(t->message);
        } else if (auto* n = std::get_if<VurnViewer::TextNotTyped>(&*event)) {
          if (hooks.textNotTyped) hooks.textNotTyped(n->text);
        }
      }
      if (viewer.isStopRequested()) break;
    }
  }
  // Reached on each normal way out, even when a stop was requested before the first poll.
  if (hooks.ended) hooks.ended();
}

}  // namespace ViewerLoops
