#pragma once
// The desktop's Xwayland, as one of its X clients, for the text path: a round trip returns
// once Xwayland has answered a request sent after the compositor handed it what came
// before (it reads what the compositor sent before it answers a request that comes after
// it). Xwayland compiles every keymap it is handed with a program of its own and works
// through all it has read before it serves its clients again: keymaps that come faster
// than it compiles them pile up, and its clients then read their keys seconds late, with
// keymaps sent long after those keys. So the text path hands it a keymap of new keys only
// once it has answered after the one before. Connected at the first round trip, to the X
// display named (the session's $DISPLAY, which a compositor with Xwayland gives the
// programs of its session); with none, or when it does not answer in time, a round trip
// returns at once, and a connection is tried again a while later.
#include <chrono>
#include <string>

struct xcb_connection_t;

class XwaylandSync {
 public:
  explicit XwaylandSync(std::string display);
  ~XwaylandSync();
  XwaylandSync(const XwaylandSync&) = delete;
  XwaylandSync& operator=(const XwaylandSync&) = delete;

  // Returns once the X server has answered a request sent now, or after `limit`.
  void roundtrip(std::chrono::milliseconds limit);

 private:
  bool connect();
  void disconnect();
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  std::chrono::steady_clock::time_point retryAt_{};
};
