#pragma once
// A stand-in session for the viewer window's tests: scripted frames and events, and a
// record of everything sent.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "viewer/ViewerConnection.hpp"

class FakeViewerConnection final : public ViewerConnection {
 public:
  // Polls wait at most this long for a scripted item (0: answer at once).
  explicit FakeViewerConnection(std::chrono::milliseconds pollWait = std::chrono::milliseconds(20))
      : pollWait_(pollWait) {}
  ~FakeViewerConnection() override {
    if (onDestroy) onDestroy();
  }
  // Runs in the destructor, on the thread that lets the session go (its close).
  std::function<void()> onDestroy;

  void pushFrame(Frame f) {
    std::lock_guard l(m_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  void pushEvent(Event e) {
    std::lock_guard l(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void setClosed() {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // The calls so far, as text ("key 0 2 down", "move 0.5 0.25", "keyframe", ...).
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard l(m_);
    calls_.clear();
  }
  int framePolls() const {
    std::lock_guard l(m_);
    return framePolls_;
  }
  // What the host said of its desktop; set before the session is handed out.
  bool viewOnly = false;
  bool desktopViewOnly() const override { return viewOnly; }

  std::optional<Event> pollEvent(int64_t) override {
    std::unique_lock l(m_);
    cv_.wait_for(l, pollWait_, [&] { return !events_.empty() || closed_; });
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  std::optional<Frame> pollFrame(int64_t) override {
    std::unique_lock l(m_);
    ++framePolls_;
    cv_.wait_for(l, pollWait_, [&] { return !frames_.empty() || closed_; });
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  bool isClosed() const override {
    std::lock_guard l(m_);
    return closed_;
  }
  void requestStop() override {
    std::lock_guard l(m_);
    if (!stop_) stoppedAtPoll_ = framePolls_;
    stop_ = true;
    calls_.push_back("stop");
  }
  bool isStopRequested() const override {
    std::lock_guard l(m_);
    return stop_ && framePolls_ >= stoppedAtPoll_ + lateFramePolls;
  }
  // Frame polls the frame loop still makes after a stop before it sees it (the ones in
  // flight of a slow session); set before the session is handed out.
  int lateFramePolls = 0;
  // Recorded with the number of frame polls made before it.
  void requestKeyframe() override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("keyframe@{}", framePolls_));
  }
  void sendKey(uint16_t keycode, uint8_t modifiers, bool down) override {
    record(fmt::format("key {} {} {}", keycode, modifiers, down ? "down" : "up"));
  }
  void sendText(const std::string& utf8) override { record("text " + utf8); }
  void sendMouseButton(uint8_t button, bool down) override {
    record(fmt::format("button {} {}", button, down ? "down" : "up"));
  }
  void sendMouseMove(double x, double y) override { record(fmt::format("move {:.3f} {:.3f}", x, y)); }
  void sendScroll(double dx, double dy) override { record(fmt::format("scroll {} {}", dx, dy)); }
  void setQuality(int level, bool autoDowngrade) override {
    record(fmt::format("quality {} {}", level, autoDowngrade));
  }

 private:
  void record(std::string s) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(s));
  }
  std::chrono::milliseconds pollWait_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  std::deque<Event> events_;
  std::vector<std::string> calls_;
  int framePolls_ = 0;
  int stoppedAtPoll_ = 0;
  bool closed_ = false;
  bool stop_ = false;
};
