#pragma once
// The two polling loops of a viewer window, each run on a thread of its own until the
// session closes or a stop is requested. What they report goes through hooks, which the
// window hands on to its GUI thread.
#include <cstdint>
#include <functional>
#include <string>

#include "viewer/VideoSink.hpp"
#include "viewer/ViewerConnection.hpp"

namespace ViewerLoops {
inline constexpr int64_t kFramePollMs = 200;
inline constexpr int64_t kEventPollMs = 250;

struct FrameHooks {
  std::function<void()> keyframe;                      // a key frame arrived
  std::function<void(int64_t frames)> noKeyframeYet;  // the notice, with the frames so far
};
// Asks for a key frame, then polls frames into `sink`: a key frame is asked for again at
// most once every 5 polls while none has been seen or while the sink needs a flush
// (which resets it at once); from the 15th poll on, every 5th poll without a key frame
// gives the notice.
void runFrames(ViewerConnection& viewer, VideoSink& sink, const FrameHooks& hooks);

struct EventHooks {
  std::function<void(const std::string& text)> clipboard;  // the host's clipboard text
  std::function<void()> kicked;                            // the host ended the session
  std::function<void()> ended;                             // the loop has ended (always called)
};
// Polls events: a stream configuration resets `sink`; clipboard text and a kick go to
// the hooks. Ends when the session closes or a stop is requested.
void runEvents(ViewerConnection& viewer, VideoSink& sink, const EventHooks& hooks);
}  // namespace ViewerLoops
