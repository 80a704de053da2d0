#pragma once
// The host's steps of the glass-to-glass benchmarks, run one after the other on the
// caller's thread and each timed: damage wait and grab of the GlassScreen (XShm on X11,
// mutter's screen cast through PipeWire on Wayland), I420
// conversion of the changed part, x264 encoding, and the push into a host agent runtime
// on loopback that viewers connect to with its pairing.
#include <vurn_agent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <poll.h>
#include <stdlib.h>

#include "runtime/AgentCore.hpp"
#include "media/H264Encoder.hpp"
#include "media/I420Converter.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XShmScreenGrabber.hpp"
// Xlib last: its macros clash with the names above.
#include "GlassScreen.hpp"

class GlassHostSteps {
 public:
  using Clock = std::chrono::steady_clock;
  struct Times {
    Clock::time_point flipped, grabbed, converted, encoded, pushed;
  };

  // The grabber of the X11 screen: XShm with XDamage on the Xvfb.
  static std::expected<std::unique_ptr<ScreenGrabber>, std::string> x11Grabber(GlassScreen& screen) {
    auto platform = X11MediaPlatform::open(screen.server->display());
    if (!platform) return std::unexpected(platform.error());
    const CaptureDisplay monitor = (*platform)->shareableContent()->displays.at(0);
    auto grabber = XShmScreenGrabber::open(screen.server->display(), monitor, false);
    if (!grabber) return std::unexpected(grabber.error());
    return std::unique_ptr<ScreenGrabber>(std::move(*grabber));
  }
  // The grabber of a Wayland desktop whose session bus this process uses: mutter's
  // screen cast of its first monitor through PipeWire.
  static std::expected<std::unique_ptr<ScreenGrabber>, std::string> waylandGrabber() {
    auto displays = mutterDisplays();
    if (!displays) return std::unexpected(displays.error());
    if (displays->displays.empty()) return std::unexpected(std::string("mutter lists no monitor"));
    const CaptureDisplay monitor = displays->displays.front();
    if (monitor.width != GlassScreen::kWidth || monitor.height != GlassScreen::kHeight)
      return std::unexpected(std::string("mutter's monitor is not 1920x1080"));
    auto session = MutterSession::open(monitor.name, false);
    if (!session) return std::unexpected(session.error());
    auto grabber = PipeWireScreenGrabber::open(MutterSession::streamOf(std::move(*session)), monitor);
    if (!grabber) return std::unexpected(grabber.error());
    return std::unique_ptr<ScreenGrabber>(std::move(*grabber));
  }

  GlassHostSteps(GlassScreen& screen, std::unique_ptr<ScreenGrabber> grabber)
      : screen_(screen), grabber_(std::move(grabber)) {
    auto encoder = H264Encoder::create(GlassScreen::kWidth, GlassScreen::kHeight);
    if (!encoder) fail(encoder.error());
    encoder_ = std::move(*encoder);
    auto reference = H264Encoder::create(GlassScreen::kWidth, GlassScreen::kHeight, "superfast");
    if (!reference) fail(reference.error());
    reference_ = std::move(*reference);
    if (!mkdtemp(dir_.data())) fail("mkdtemp");
    AgentStartOptions options;
    options.listenAddress = "127.0.0.1:0";
    options.dataDir = dir_;
    options.advertiseHost = "127.0.0.1";
    auto core = AgentCore::start(options);
    if (!core) fail(core.error().description);
    core_ = *core;
  }
  ~GlassHostSteps() {
    core_.reset();
    std::filesystem::remove_all(dir_);
  }
  GlassHostSteps(const GlassHostSteps&) = delete;
  GlassHostSteps& operator=(const GlassHostSteps&) = delete;

  AgentCore& core() { return *core_; }
  // The picture of the last change as the encoder took it.
  const I420Buffer& picture() const { return picture_; }
  // The last change's picture encoded again with the quality reference: x264's superfast
  // preset as it stands, at the same bitrate, in an encoder of its own that has seen
  // every picture before it. Annex-B; empty when it gave none.
  std::vector<uint8_t> encodeReference(bool key) {
    auto out = reference_->encode(picture_, lastPts_, key);
    if (!out || !*out) return {};
    return std::move((*out)->annexB);
  }
  // Tells the viewers the stream's size.
  void pushConfig() { vurn_agent_push_video_config(core_->handle(), 0, GlassScreen::kWidth, GlassScreen::kHeight); }

  // Flips the square and takes the change through every step; `key` asks for a key frame.
  Times change(bool key) {
    Times t;
    // News of earlier changes (a compositor may send a frame more after one) is taken
    // off first, so that the wait below ends with this change.
    if (grabber_->changedSinceLastGrab()) (void)grabber_->grab();
    screen_.flip();
    t.flipped = Clock::now();
    // As the capture loop waits: on news of a change from the display server, looking again at
    // least every 2 ms.
    while (!grabber_->changedSinceLastGrab()) {
      if (grabber_->changeNewsWaiting()) continue;
      pollfd news{grabber_->changeDescriptor(), POLLIN, 0};
      (void)::poll(&news, 1, 2);
    }
    auto frame = grabber_->grab();
    if (!frame) fail(frame.error());
    t.grabbed = Clock::now();
    // As the capture encoder does: only what changed is converted, and the encoder is
    // told where that is.
    ChangedArea changes = ChangedArea::nowhere();
    if (frame->allChanged) {
      converter_.sourceChangedEverywhere();
      changes.setEverywhere();
    } else {
      converter_.sourceChanged(frame->changed);
      changes.add(frame->changed);
    }
    converter_.update(frame->bgrx, frame->stride, picture_);
    t.converted = Clock::now();
    const auto pts = std::chrono::duration_cast<std::chrono::milliseconds>(t.converted - origin_).count();
    lastPts_ = pts;
    auto out = encoder_->encode(picture_, pts, key, changes);
    if (!out || !*out) fail("encoder gave no picture");
    t.encoded = Clock::now();
    vurn_agent_push_video_frame(core_->handle(), 0, (*out)->annexB.data(), (*out)->annexB.size(),
                                static_cast<uint64_t>(pts), (*out)->key);
    t.pushed = Clock::now();
    return t;
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
  GlassScreen& screen_;
  std::unique_ptr<ScreenGrabber> grabber_;
  I420Converter converter_{GlassScreen::kWidth, GlassScreen::kHeight, GlassScreen::kWidth, GlassScreen::kHeight};
  I420Buffer picture_{GlassScreen::kWidth, GlassScreen::kHeight};
  std::unique_ptr<H264Encoder> encoder_;
  std::unique_ptr<H264Encoder> reference_;
  int64_t lastPts_ = 0;
  std::string dir_ = (std::filesystem::temp_directory_path() / "bench-glass-XXXXXX").string();
  std::shared_ptr<AgentCore> core_;
  const Clock::time_point origin_ = Clock::now();
};
