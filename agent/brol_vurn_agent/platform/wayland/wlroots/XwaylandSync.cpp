/*
 * Measures whether an X server keeps up by sending it a small request and polling until the answer
 * comes or the limit passes. The connection is opened by the first round trip and kept for later
 * ones; a failure closes it and starts a pause in which round trips return at once. No lock guards
 * the members, so calls must come from one thread at a time.
 */
#include "platform/wayland/wlroots/XwaylandSync.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>

#include "brolvane/common/log.hpp"

namespace {
// How long a display that did not answer is left alone.
constexpr auto kRetryAfter = std::chrono::seconds(10);
}  // namespace

XwaylandSync::XwaylandSync(std::string display) : display_(std::move(display)) {}

XwaylandSync::~XwaylandSync() { disconnect(); }

bool XwaylandSync::connect() {
  if (connection_) return true;
  if (display_.empty() || std::chrono::steady_clock::now() < retryAt_) return false;
  connection_ = xcb_connect(display_.c_str(), nullptr);
  // xcb_connect reports failure through this check, not with null, and a failed connection must
  // still be released.
  if (xcb_connection_has_error(connection_)) {
    disconnect();
    return false;
  }
  return true;
}

void XwaylandSync::disconnect() {
  if (connection_) xcb_disconnect(connection_);
  connection_ = nullptr;
  retryAt_ = std::chrono::steady_clock::now() + kRetryAfter;
}

void XwaylandSync::roundtrip(std::chrono::milliseconds limit) {
  if (!connect()) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(connection_);
  // XCB only queues the request; without the flush the loop could wait for an answer to something
  // never sent.
  xcb_flush(connection_);
  for (;;) {
    // What came is read (events, which a client gets some of unasked, are of no interest).
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, cookie.sequence, &reply, &error)) {
      std::free(reply);
      std::free(error);
      return;
    }
    // The cast rounds down, so 0.4 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (xcb_connection_has_error(connection_) || left.count() <= 0) {
      brolvane::common::log::warn("input", "the X display {} did not answer; text goes on without it", display_);
      disconnect();
      return;
    }
    pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}
