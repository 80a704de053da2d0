// A viewer that holds Shift, A and the left button at a host and keeps them held: until it
// is killed, or until SIGTERM, when it closes its session politely without letting go.
// "holding" on standard output once its presses are sent, "closed" after its close.
// Usage: bvt-held-viewer PAIRING [CLOUD_BASE TOKEN]
#include <signal.h>

#include <cstdio>

#include "vurn_agent.h"
#include "vurn_viewer.h"
#include "vurn_webrtc/peer.hpp"

namespace {
volatile sig_atomic_t stopRequested = 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s PAIRING [CLOUD_BASE TOKEN]\n", argv[0]);
    return 2;
  }
  // ICE on loopback only, as the tests' hosts have it.
  vurn_webrtc::set_ice_options({{"127.0.0.1"}, false});
  struct sigaction term {};
  term.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGTERM, &term, nullptr);
  const char* base = argc == 4 ? argv[2] : nullptr;
  const char* token = argc == 4 ? argv[3] : nullptr;
  auto opened = vurn_viewer_open(argv[1], "held-viewer", 1280, 720, 30, base, token, nullptr, 1.0f);
  if (!opened.handle) {
    std::fprintf(stderr, "open failed (%d): %s\n", opened.error_code, opened.error_message ? opened.error_message : "");
    vurn_agent_free_string(opened.error_message);
    return 1;
  }
  VurnViewerSession* h = opened.handle;
  vurn_viewer_send_mouse_move(h, 0.5, 0.5);
  vurn_viewer_send_mouse_button(h, 0, true);
  vurn_viewer_send_key(h, 0x38, 1, true);  // Shift, a key of its own (held until its release)
  vurn_viewer_send_key(h, 0x00, 1, true);  // A with Shift's flag
  std::printf("holding\n");
  std::fflush(stdout);
  // Alive and quiet: what the host sends is taken, nothing is sent.
  while (!stopRequested && !vurn_viewer_is_closed(h)) {
    vurn_agent_free_string(vurn_viewer_poll_event(h, 50));
    size_t len = 0;
    uint64_t pts = 0;
    uint8_t key = 0;
    if (uint8_t* frame = vurn_viewer_poll_frame(h, 0, &len, &pts, &key)) vurn_viewer_free_bytes(frame, len);
  }
  vurn_viewer_close(h);
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}
