/*
 * Polls the pasteboard's change count on a queue and hands newly copied text to a callback. A
 * timer entry schedules its successor after each tick, and its presence marks polling as on.
 * Starting, stopping, remote writes and ticks run on that queue, which keeps the last seen count
 * consistent without a lock.
 */
#include "media/ClipboardSync.hpp"

#include <fmt/format.h>

#include <cstdio>

ClipboardSync::ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, LocalCopy onLocalCopy, Log log,
                             std::chrono::milliseconds interval)
    : pasteboard_(std::move(pasteboard)),
      onLocalCopy_(std::move(onLocalCopy)),
      log_(std::move(log)),
      interval_(interval) {
  lastChangeCount_ = pasteboard_->changeCount();
}

ClipboardSync::~ClipboardSync() = default;

void ClipboardSync::log(const std::string& line) {
  if (log_) {
    log_(line);
    return;
  }
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ClipboardSync::start() {
  queue_.sync([this] {
    if (timer_) return;
    // What was copied before the start is not sent.
    lastChangeCount_ = pasteboard_->changeCount();
    scheduleTick(SerialQueue::Clock::now() + interval_);
  });
}

void ClipboardSync::stop() {
  queue_.sync([this] {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
  });
}

bool ClipboardSync::polling() {
  bool on = false;
  queue_.sync([&] { on = timer_.has_value(); });
  return on;
}

void ClipboardSync::applyRemote(const std::string& text) {
  // Write and count form one step on the queue; a tick between them would take the remote text for
  // a local copy.
  queue_.sync([&] {
    pasteboard_->writeText(text);
    // The write's own change is recorded, so the next poll does not send it back.
    lastChangeCount_ = pasteboard_->changeCount();
  });
}

void ClipboardSync::scheduleTick(SerialQueue::Clock::time_point at) {
  const auto delay = std::max<SerialQueue::Clock::duration>(at - SerialQueue::Clock::now(), {});
  timer_ = queue_.postAfter(delay, [this, at] {
    // After stop() the timer is empty, so an entry that still runs neither polls nor schedules
    // another.
    if (!timer_ || timer_->cancelled()) return;
    tick();
    // A tick that took longer than the interval is followed by the next one at once.
    scheduleTick(std::max(at + interval_, SerialQueue::Clock::now()));
  });
}

void ClipboardSync::tick() {
  const int64_t count = pasteboard_->changeCount();
  if (count == lastChangeCount_) return;
  // Recorded before the read, so text that is too large, empty or missing is tried once per
  // change, not at every tick.
  lastChangeCount_ = count;
  auto text = pasteboard_->readText(kMaxClipboardTextBytes);
  if (auto* big = std::get_if<Pasteboard::TooLarge>(&text)) {
    log(fmt::format("clipboard text of {} bytes or more is too large to send; skipped", big->bytes));
    return;
  }
  auto* s = std::get_if<std::string>(&text);
  if (!s || s->empty()) return;
  onLocalCopy_(*s);
}
