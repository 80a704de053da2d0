#pragma once
// The media platform on X11: RandR monitors as displays, XShm capture into the capture
// encoder.
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"
#include "platform/X11DisplayModel.hpp"

class X11MediaPlatform final : public MediaPlatform {
 public:
  static std::expected<std::shared_ptr<X11MediaPlatform>, std::string> open(const std::string& displayName = {});

  std::expected<ShareableContent, std::string> shareableContent() override;
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback onEncoded) override;

 private:
  std::shared_ptr<X11DisplayModel> model_;
};
