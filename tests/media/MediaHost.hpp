#pragma once
// End-to-end media harness: a host agent runtime on loopback with the session
// controller on an X server (capture, encoder and XTest input of that server), and a
// QUIC test viewer that decodes what it receives.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/AgentCore.hpp"
#include "runtime/AgentEventThread.hpp"
#include "media/SessionController.hpp"
#include "vurn_client/client_session.hpp"
// Xlib (through the test support) last: its macros (None) clash with names above.
#include "X11TestSupport.hpp"

class MediaHost {
 public:
  // `display`: the X display to serve (":N"); `extend` may add to the controller's
  // services before it is made.
  static std::expected<std::unique_ptr<MediaHost>, std::string> start(
      const std::string& display, std::function<void(SessionController::Services&)> extend = {});
  ~MediaHost();

  AgentCore& core() { return *core_; }
  SessionController& controller() { return *controller_; }
  // The controller's log lines so far.
  std::vector<std::string> logLines();
  // The events that reached the application state's side so far.
  std::vector<AgentEvent::Event> stateEvents();

 private:
  MediaHost() = default;
  std::string dataDir_;
  std::shared_ptr<AgentCore> core_;
  std::shared_ptr<SessionController> controller_;
  std::unique_ptr<AgentEventThread> events_;
  struct StateRecorder;
  std::shared_ptr<StateRecorder> state_;
  std::shared_ptr<std::mutex> logMutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
};

// `seconds` of a sine tone as a viewer's microphone sends it: AAC-LC, 48 kHz mono.
struct MicTone {
  std::vector<uint8_t> asc;
  std::vector<std::vector<uint8_t>> packets;  // 1024 frames each
};
MicTone micTone(double hz, double seconds);

// A magnifier tile as the viewer gets it, decoded (RGB).
struct LoupeTile {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t rgbAt(int x, int y) const;
  // Whether the whole tile (corners and centre; only the corners without `centre`) shows
  // `colour` (0xRRGGBB).
  bool shows(uint32_t colour, bool centre = true) const;
};
// None when the bytes are no JPEG image.
std::optional<LoupeTile> decodeTile(const std::vector<uint8_t>& jpeg);

class TestViewer {
 public:
  static std::expected<std::unique_ptr<TestViewer>, std::string> open(const std::string& pairing, uint32_t width,
                                                                      uint32_t height);
  ~TestViewer();

  vurn_client::ClientSession& session() { return *session_; }

  // Polls events until one satisfies `want` (or the time runs out).
  std::optional<vurn_client::SessionEvent> waitEvent(
      const std::function<bool(const vurn_client::SessionEvent&)>& want,
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Decoders made from now on use slice threads as the viewer's do (0: libavcodec's
  // choice); 1, the default, decodes on the polling thread alone.
  void setDecoderThreads(int sliceThreads) { decoderThreads_ = sliceThreads; }

  // Decodes the frames that came already and waits for none; how many there were. What
  // the viewer gets from then on came after this call.
  int decodeQueuedFrames();

  // Decodes every frame of `display` in order until a picture satisfies `want`; with
  // `takenFromMs`, only pictures the host took then or later (on the steady clock, in ms:
  // the time stamps of its pictures) are looked at.
  std::optional<DecodedPicture> waitPicture(uint32_t display, const std::function<bool(const DecodedPicture&)>& want,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20),
                                            uint64_t takenFromMs = 0);

 private:
  TestViewer() = default;
  std::unique_ptr<vurn_client::ClientSession> session_;
  std::map<uint32_t, std::unique_ptr<H264TestDecoder>> decoders_;
  int decoderThreads_ = 1;
};
