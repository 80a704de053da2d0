#include "platform/wayland/wlroots/WlrootsMedia.hpp"

#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "platform/wayland/wlroots/WlrootsScreenGrabber.hpp"

std::function<std::expected<ShareableContent, std::string>()> wlrootsDisplays(std::shared_ptr<WlrootsConnection> c) {
  return [c] {
    // The first round trip binds outputs it announced since, the second brings their
    // names and sizes. A compositor that does not answer in time leaves the list as it
    // was.
    if (c->roundtrip()) c->roundtrip();
    auto content = c->displays();
    if (const auto leftOver = SwayVirtualDisplay::leftOver(); content && !leftOver.empty()) {
      std::erase_if(content->displays, [&](const CaptureDisplay& d) { return leftOver.contains(d.name); });
      if (content->displays.empty())
        return std::expected<ShareableContent, std::string>(std::unexpected(std::string("the compositor shows no outputs")));
      content->mainDisplayID = content->displays.front().id;
    }
    return content;
  };
}

ScreenGrabberFactory wlrootsGrabbers(std::shared_ptr<WlrootsConnection> c) {
  return [c](const CaptureDisplay& display, bool showsCursor) {
    return asScreenGrabber(WlrootsScreenGrabber::open(c, display, showsCursor));
  };
}
