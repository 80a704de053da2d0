#pragma once
// The host's permissions on X11: screen capture when the X display opens and its root
// window can be read, input injection when the display has the XTEST extension. A
// session without an X display (Wayland only) has neither.
#include <string>

#include "platform/permissions/AccessPermissions.hpp"

class X11AccessPermissions final : public AccessPermissions {
 public:
  // `displayName`: ":N", or $DISPLAY when empty.
  explicit X11AccessPermissions(std::string displayName = {}) : display_(std::move(displayName)) {}
  bool screenCaptureGranted() override;
  bool inputInjectionGranted() override;

 private:
  std::string display_;
};
