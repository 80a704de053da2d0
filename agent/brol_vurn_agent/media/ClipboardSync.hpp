#pragma once
// Keeps the desktop's clipboard and the viewers' clipboards in step for plain text.
// While polling it looks at the clipboard's change count once a second and hands every
// newly copied text to a callback; in the other direction it writes a viewer's text to
// the clipboard without sending it back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/SerialQueue.hpp"

// Clipboard polling as the session controller drives it.
class ClipboardPolling {
 public:
  virtual ~ClipboardPolling() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void applyRemote(const std::string& text) = 0;
};

// The system clipboard as the clipboard sync needs it.
class Pasteboard {
 public:
  // The text was larger than asked for; `bytes` is how large it is at least.
  struct TooLarge {
    size_t bytes = 0;
    bool operator==(const TooLarge&) const = default;
  };
  // No text (nothing copied, another kind of content, an owner that did not answer),
  // the text in UTF-8, or a text too large.
  using Text = std::variant<std::monostate, std::string, TooLarge>;

  virtual ~Pasteboard() = default;
  // A number that grows with every change of the clipboard's contents.
  virtual int64_t changeCount() = 0;
  // The clipboard's text, reading at most `maxBytes` of it.
  virtual Text readText(size_t maxBytes) = 0;
  // Replaces the clipboard's contents with `text`; once it returns, changeCount()
  // includes this change.
  virtual void writeText(const std::string& text) = 0;
};

// The largest text one clipboard message to a viewer can carry: a frame body holds at
// most 8 MiB, of which the message's tag takes one byte and the text's length four.
inline constexpr size_t kMaxClipboardTextBytes = 8u * 1024 * 1024 - 5;

class ClipboardSync final : public ClipboardPolling {
 public:
  using LocalCopy = std::function<void(const std::string&)>;
  using Log = std::function<void(const std::string&)>;

  // Reads the current change count; does not poll. `log` receives the sync's log lines
  // (none: standard output); `interval` is the time between polls.
  ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, LocalCopy onLocalCopy, Log log = {},
                std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~ClipboardSync() override;

  // Each runs synchronously on the sync's queue; not to be called from it.
  void start() override;
  void stop() override;
  void applyRemote(const std::string& text) override;

  bool polling();

 private:
  void scheduleTick(SerialQueue::Clock::time_point at);  // on queue_
  void tick();                                           // on queue_
  void log(const std::string& line);

  std::shared_ptr<Pasteboard> pasteboard_;
  LocalCopy onLocalCopy_;
  Log log_;
  std::chrono::milliseconds interval_;
  std::optional<SerialQueue::Delayed> timer_;
  int64_t lastChangeCount_ = 0;
  SerialQueue queue_{"brol-vurn.clipboard"};  // last: destroyed first
};
