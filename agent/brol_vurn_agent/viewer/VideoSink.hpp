#pragma once
// What the frame loop of a viewer window needs of its renderer: render a frame, tell
// that decoding cannot go on, start over, and redo the last picture when asked.
#include <cstdint>
#include <span>

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void render(std::span<const uint8_t> accessUnit, uint64_t ptsMs) = 0;
  virtual bool requiresFlush() const = 0;
  virtual void reset() = 0;
  // How many resets there have been (any thread), so that the frame loop sees those made
  // by other threads.
  virtual uint64_t resets() const = 0;
  // Called by the frame loop after every poll, a frame or none: the sink may redo its
  // last picture (for a new size to show it at).
  virtual void refresh() {}
};
