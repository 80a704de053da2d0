#pragma once
// The application's owner of one viewer session opened through the vurn_viewer_* C
// interface: parsed events, frames in the interface's own buffers, the stop flag of the
// window's polling threads. Shared: the window and its two threads hold the same instance, and the
// session is closed when the last of them lets go.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct VurnViewerSession;

class VurnViewer {
 public:
  struct OpenError {
    int32_t code = 0;
    std::string message;  // the interface's text, or "connect failed" when it gave none
    const std::string& description() const { return message; }
    // What the failure tells of the host behind the route.
    enum class HostAnswer {
      none,          // not reached (nothing answered, or the way to it failed)
      keyNeeded,     // not tried: the route needs a connection key and none was given
      keyRefused,    // reached: it refused the key given, or the lack of one ("invalid token")
      refused,       // reached: it refused the viewer for another reason
    };
    HostAnswer hostAnswer() const;
  };

  struct VideoConfig {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const VideoConfig&) const = default;
  };
  struct Displays {
    std::vector<nlohmann::json> list;  // one object per display, passed through as sent
    uint32_t active = 0;
    bool operator==(const Displays&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Kicked {
    std::string reason;
    bool operator==(const Kicked&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  // The host asks its user to allow the session; nothing is streamed until they do.
  struct PendingApproval {
    bool operator==(const PendingApproval&) const = default;
  };
  // Why the host's picture does not come, as the host says it; empty once it comes again.
  struct HostTrouble {
    std::string message;
    bool operator==(const HostTrouble&) const = default;
  };
  // Characters of the text sent that the host's desktop could not type.
  struct TextNotTyped {
    std::string text;
    bool operator==(const TextNotTyped&) const = default;
  };
  using Event =
      std::variant<VideoConfig, Displays, Clipboard, Kicked, Closed, PendingApproval, HostTrouble, TextNotTyped>;

  // A frame buffer handed out by the C interface, given back when this goes.
  class FrameBytes {
   public:
    FrameBytes() = default;
    FrameBytes(uint8_t* data, size_t size) : data_(data), size_(size) {}
    // A buffer of its own holding a copy of `bytes`, for frames that do not come from the
    // interface (scripted sessions).
    static FrameBytes copyOf(std::span<const uint8_t> bytes);
    FrameBytes(FrameBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          owned_(std::exchange(other.owned_, false)) {}
    FrameBytes& operator=(FrameBytes&& other) noexcept;
    ~FrameBytes();
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    std::span<const uint8_t> span() const { return {data_, size_}; }

   private:
    void release() noexcept;

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool owned_ = false;  // allocated by copyOf, not lent by the interface
  };

  struct Frame {
    FrameBytes data;  // one H.264 access unit, Annex-B, as delivered
    uint64_t ptsMs = 0;
    bool keyframe = false;
  };

  // Blocks for as long as the open takes; call it off the main thread. Sizes and the
  // time limit are clamped to 0..4294967295.
  static std::expected<std::shared_ptr<VurnViewer>, OpenError> open(
      const std::string& pairing, const std::string& name, int64_t width, int64_t height, double scale,
      int64_t timeoutSeconds, const std::optional<std::string>& cloudApiBase = std::nullopt,
      const std::optional<std::string>& authToken = std::nullopt,
      const std::optional<std::string>& connectionKey = std::nullopt);

  // Makes every open in progress in this process fail at once ("runtime: open
  // cancelled"); for an application that quits while a window still connects.
  static void cancelOpensInProgress();
  ~VurnViewer();
  VurnViewer(const VurnViewer&) = delete;
  VurnViewer& operator=(const VurnViewer&) = delete;

  std::optional<Event> pollEvent(int64_t timeoutMs);
  std::optional<Frame> pollFrame(int64_t timeoutMs);
  bool isClosed() const;

  void requestStop();
  bool isStopRequested() const;

  void requestKeyframe();
  void sendKey(uint16_t keycode, uint8_t modifiers, bool down);
  // Text that no key code carries, as UTF-8.
  void sendText(const std::string& utf8);
  void sendMouseButton(uint8_t button, bool down);
  void sendMouseMove(double x, double y);
  void sendScroll(double dx, double dy);
  // level is clamped to 0..3.
  void setQuality(int level, bool autoDowngrade);
  // The host's HelloAck said that its desktop can be watched but not controlled.
  bool desktopViewOnly() const;

  // One event text of the interface, read as the viewer understands it; types it does not
  // show (audio configuration, quality options, ...) give nothing.
  static std::optional<Event> parseEvent(std::string_view json);

 private:
  explicit VurnViewer(VurnViewerSession* handle) : handle_(handle) {}

  VurnViewerSession* handle_;
  mutable std::mutex stopLock_;
  bool stopRequested_ = false;
};
