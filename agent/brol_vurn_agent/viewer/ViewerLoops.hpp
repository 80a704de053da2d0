#pragma once
// The two polling loops of a viewer window, each run on a thread of its own until the
// session closes or a stop is requested. What they report goes through hooks, which the
// window hands on to its GUI thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "viewer/VideoSink.hpp"
#include "viewer/ViewerConnection.hpp"

namespace ViewerLoops {
inline constexpr int64_t kFramePollMs = 200;
inline constexpr int64_t kEventPollMs = 250;
// After a reset made elsewhere, the gap between key-frame requests: the host answers at
// most one request per 500 ms and drops the others.
inline constexpr std::chrono::milliseconds kKeyframeRetry{550};

struct FrameHooks {
  std::function<void()> keyframe;                      // a key frame arrived
  std::function<void(int64_t frames)> noKeyframeYet;  // the notice, with the frames so far
  // The clock of the key-frame retries; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};
// Asks for a key frame, then polls frames into `sink`: a key frame is asked for again at
// most once every 5 polls while none has been seen or while the sink needs a flush
// (which resets it at once); from the 15th poll on, every 5th poll without a key frame
// gives the notice. After a reset of the sink by another thread (a new stream
// configuration, the window coming to the front) the picture starts again only with a
// key frame: it is asked for at once, and again every kKeyframeRetry until one arrives,
// so that a still screen, which sends nothing by itself, shows again. After every poll,
// a frame or none, the sink may redo its last picture (refresh()).
void runFrames(ViewerConnection& viewer, VideoSink& sink, const FrameHooks& hooks);

struct EventHooks {
  std::function<void(const std::string& text)> clipboard;  // the host's clipboard text
  std::function<void()> kicked;                            // the host ended the session
  std::function<void()> pendingApproval;                   // the host's user is asked to allow it
  // Why the host's picture does not come, as the host says it; empty once it comes again.
  std::function<void(const std::string& why)> hostTrouble;
  // Characters of the text sent that the host's desktop could not type.
  std::function<void(const std::string& text)> textNotTyped;
  std::function<void()> ended;                             // the loop has ended (always called)
};
// Polls events: a stream configuration resets `sink`; clipboard text, a kick, the host's
// question to its user, what it says of its picture and of text it could not type go to
// the hooks. Ends when the
// session closes or a stop is requested.
void runEvents(ViewerConnection& viewer, VideoSink& sink, const EventHooks& hooks);
}  // namespace ViewerLoops
