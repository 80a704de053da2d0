#pragma once
// The media platform on X11: RandR monitors as displays, XShm capture into the capture
// encoder and the magnifier.
#include <memory>
#include <string>

#include "media/LoupeCapture.hpp"
#include "media/MediaTypes.hpp"
#include "platform/x11/X11DisplayModel.hpp"

class X11MediaPlatform final : public MediaPlatform {
 public:
  static std::expected<std::shared_ptr<X11MediaPlatform>, std::string> open(const std::string& displayName = {});

  std::expected<ShareableContent, std::string> shareableContent() override;
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback onEncoded) override;
  // A magnifier capture on a connection of its own.
  std::shared_ptr<LoupeSource> makeLoupe(LoupeSource::JPEGCallback onJPEG);

 private:
  std::shared_ptr<X11DisplayModel> model_;
};
