#pragma once
// Shows the host's H.264 video: each access unit is split into NAL units, the latest
// sequence and picture parameter sets open one decoder (libavcodec, VAAPI when the
// machine has it), the other units go to it as one AVCC sample, and every decoded
// picture is converted to a BGRA image that the view takes as the latest picture.
// A picture larger than the view's area is scaled down to the size it is shown at in the
// same step, with an area filter: every line of it leaves its mark (text stays
// readable), where the view's own scaling would drop whole rows and columns. Only the
// rows that differ from the last picture converted are converted again (many of them
// half on the render thread, half on a helper thread of the renderer's own); the others
// are copied from it.
//
// A hardware decoder that fails (opening, decoding or handing over a picture) is not
// tried again: the next decoder, after the reset that the failure asks for, decodes in
// software. A decoder that cannot be opened at all gives its reason (decoderError()).
//
// Threads:
//  - render() runs on one thread only (the viewer window's frame thread); the decoder
//    and the parameter sets belong to it.
//  - reset() may be called from any thread: it raises a flag that the render thread
//    acts on before its next render (the decoder is closed and the parameter sets
//    forgotten), and it clears the error flag at once.
//  - takePicture(), videoSize(), requiresFlush() and setViewArea() may be called from
//    any thread.
// The render thread never waits on the view (only on its helper's share of a picture):
// a picture that the view has not taken yet is replaced by the next one.
#include <QImage>
#include <QRegion>
#include <QSize>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "viewer/VideoSink.hpp"

class VurnRenderer final : public VideoSink {
 public:
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Options {
    // Try a VAAPI device for the first decoder; without one, software (one log line).
    bool allowHardware = true;
    // Slice threads of the decoder; 0 lets libavcodec choose.
    int threads = 0;
    // Prepares a decoder for hardware decoding, false when there is no device; none: the
    // VAAPI device (made once). A test stands in a device that fails here.
    std::function<bool(struct AVCodecContext*)> attachHardware;
  };
  // Largest picture the decoder accepts (width × height).
  static constexpr int64_t kMaxPixels = int64_t{8192} * 8192;

  VurnRenderer();
  explicit VurnRenderer(Options options);
  ~VurnRenderer();
  VurnRenderer(const VurnRenderer&) = delete;
  VurnRenderer& operator=(const VurnRenderer&) = delete;

  // One access unit in Annex-B form with its presentation time in milliseconds.
  void render(std::span<const uint8_t> accessUnit, uint64_t ptsMs) override;
  // Forgets the decoder and both parameter sets (see above); the picture size stays.
  void reset() override;
  uint64_t resets() const override { return resets_.load(); }
  // The decoder refused a frame or failed: decoding goes on only after reset() and a
  // key frame.
  bool requiresFlush() const override { return failed_.load(); }
  // Why the last decoder could not be opened; none once one has opened.
  std::optional<std::string> decoderError() const;

  // After each poll of the frame loop: the last picture converted again when the view's
  // area has changed since (a resized window on a still screen).
  void refresh() override;

  // The room the picture is shown in, in device pixels; an empty size (the default)
  // converts every picture at its own size. A picture larger than fits (aspect kept) is
  // converted at the size that fits, from the next picture (or refresh()) on.
  void setViewArea(QSize devicePixels);
  // The size a picture of `picture` pixels is converted at for `area` (see above).
  static QSize shownSize(QSize picture, QSize area);

  // The decoded picture size; (0, 0) until the first picture. The picture taken may be
  // smaller (scaled to the view's area).
  Size videoSize() const;
  // The latest picture not taken yet; a null image when there is none. `changed`, when
  // given, receives the rows of it (full-width bands, in its pixels) that may differ from
  // the picture taken before it: the whole picture when the size changed or none was
  // taken yet.
  QImage takePicture(QRegion* changed = nullptr);

  // Called on the render thread when the picture size changes.
  std::function<void()> onVideoSizeChanged;
  // Called on the render thread after a new picture has been stored.
  std::function<void()> onPicture;
  // Called on the render thread when a decoder cannot be opened, once per reason in a row.
  std::function<void(const std::string& reason)> onDecoderError;

  // For tests and measurements (render thread): whether a decoder is open, how many
  // pictures were decoded, and whether it decodes on a VAAPI device.
  bool hasDecoder() const;
  uint64_t picturesDecoded() const { return pictures_.load(); }
  bool hardware() const;

 private:
  struct Decoder;
  void applyPendingReset();
  void openDecoder();
  // Opens a decoder, on the hardware device when `hardware`; the reason when it cannot.
  std::optional<std::string> tryOpen(bool hardware, bool& onDevice);
  bool attachVaapi(struct AVCodecContext* context);
  void hardwareFailed(const char* what);
  void decoderOpenFailed(std::string reason);
  void decode(const std::vector<uint8_t>& payload, int64_t pts);
  void present(struct AVFrame* frame);
  // Converts `picture` for the view at the size the area gives it; `changed`: its rows
  // that may differ from the last picture converted (in its own pixels).
  bool convert(const struct AVFrame* picture, const QRegion& changed);
  // The picture of `out` pixels made of `picture`: its `rows` converted (scaled), the
  // others copied from the last one converted; null when that fails.
  QImage convertRows(const struct AVFrame* picture, QSize out, const QRegion& rows);
  // Makes `scaled_` a picture of `size` (kept while the size stays).
  bool scaledPictureOf(QSize size);
  QSize viewArea() const;

  Options options_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<uint8_t> sps_, pps_;
  bool hardwareTried_ = false;
  bool hardwareBroken_ = false;  // a hardware decoder failed: software from now on
  struct AVBufferRef* hwDevice_ = nullptr;
  struct Converters;
  class Helper;
  // The render thread's conversions, and the helper thread's (made when first needed).
  std::unique_ptr<Converters> converters_[2];
  std::unique_ptr<Helper> helper_;
  struct AVFrame* scaled_ = nullptr;  // the last picture scaled, its rows kept between pictures
  struct AVFrame* transfer_ = nullptr;
  struct AVFrame* previous_ = nullptr;  // the last picture converted, for what changed
  QImage converted_;                     // and what it was converted into

  std::atomic<uint64_t> viewArea_{0};  // width << 32 | height, in device pixels

  std::atomic<bool> resetPending_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> resets_{0};
  std::atomic<uint64_t> pictures_{0};

  mutable std::mutex lock_;  // the size, the latest picture and the open error
  Size size_;
  QImage latest_;
  QRegion changedSinceTaken_;  // in the latest picture, since the picture taken last
  std::optional<std::string> openError_;
};
