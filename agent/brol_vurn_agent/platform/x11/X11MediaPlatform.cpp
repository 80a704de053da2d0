/*
 * Connects the X11 display model to capture: the model lists the monitors, and each encoder or
 * loupe gets its own grabber factory for the same display.
 */
#include "platform/x11/X11MediaPlatform.hpp"

#include "media/CaptureEncoder.hpp"
#include "platform/x11/XShmScreenGrabber.hpp"

std::expected<std::shared_ptr<X11MediaPlatform>, std::string> X11MediaPlatform::open(const std::string& displayName) {
  auto model = X11DisplayModel::open(displayName);
  if (!model) return std::unexpected(model.error());
  auto platform = std::make_shared<X11MediaPlatform>();
  platform->model_ = std::move(*model);
  return platform;
}

std::expected<ShareableContent, std::string> X11MediaPlatform::shareableContent() { return model_->content(); }

std::shared_ptr<StreamEncoder> X11MediaPlatform::makeEncoder(StreamEncoder::EncodedCallback onEncoded) {
  // The factory gets the name the open connection reports, so an empty name passed to open() is
  // already resolved here.
  return CaptureEncoder::create(std::move(onEncoded), xshmGrabberFactory(model_->displayName()));
}

std::shared_ptr<LoupeSource> X11MediaPlatform::makeLoupe(LoupeSource::JPEGCallback onJPEG) {
  return std::make_shared<LoupeCapture>(std::move(onJPEG), xshmGrabberFactory(model_->displayName()));
}
