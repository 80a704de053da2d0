/*
 * Runs a complete host inside the test process, with agent runtime, session controller and X11
 * capture, input and clipboard, plus a viewer that connects to it by its pairing string. Runtime
 * events pass through the event thread to both the controller and a recorder, while log lines
 * collect in a buffer shared with the logging callback. On the viewer side, frames are polled and
 * decoded on the calling thread, and both frame methods feed the same decoder per display. The
 * remaining helpers decode JPEG tiles for colour checks and encode sine tones to AAC packets.
 */
#include "MediaHost.hpp"

#include <stdlib.h>
#include <vurn_agent.h>

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <filesystem>
#include <random>

#include "media/AudioEncoder.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XTestInputBackend.hpp"

// Stands in for the application state: records what it is handed.
struct MediaHost::StateRecorder : AgentEventSink {
  // Guards events, which post() appends to while a test may be copying the list through
  // stateEvents().
  std::mutex mutex;
  std::vector<AgentEvent::Event> events;
  void post(AgentEvent::Event event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

std::vector<AgentEvent::Event> MediaHost::stateEvents() {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::expected<std::unique_ptr<MediaHost>, std::string> MediaHost::start(
    const std::string& display, std::function<void(SessionController::Services&)> extend) {
  // The constructor is private, so make_unique cannot be used. Each early return below destroys
  // this half-built host, so the destructor has to cope with members that were never set.
  std::unique_ptr<MediaHost> host(new MediaHost());
  std::string tmpl = (std::filesystem::temp_directory_path() / "bva-media-host-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp failed"));
  // mkdtemp has replaced the X's in tmpl by now, so this is the real path. It is set only on
  // success, since the destructor deletes whatever dataDir_ names.
  host->dataDir_ = tmpl;

  AgentStartOptions options;
  // Port 0 lets the system pick a free port, so hosts running side by side don't collide.
  options.listenAddress = "127.0.0.1:0";
  options.dataDir = tmpl;
  options.advertiseHost = "127.0.0.1";
  auto core = AgentCore::start(options);
  if (!core) return std::unexpected("runtime: " + core.error().description);
  host->core_ = *core;

  auto platform = X11MediaPlatform::open(display);
  if (!platform) return std::unexpected("platform: " + platform.error());

  SessionController::Services services;
  auto publisher = std::make_shared<RuntimePublisher>(host->core_);
  services.publisher = publisher;
  services.platform = *platform;
  services.input = std::make_shared<XTestInputBackend>(display);
  // Captures the shared mutex and buffer rather than the host, so a copy of this callback that
  // outlives the host still writes to live memory. It has to be set before ClipboardSync below
  // receives its copy.
  services.log = [mutex = host->logMutex_, lines = host->log_](const std::string& line) {
    std::lock_guard lock(*mutex);
    lines->push_back(line);
  };
  auto clipboard = X11Clipboard::open(display);
  if (!clipboard) return std::unexpected("clipboard: " + clipboard.error());
  services.clipboard = std::make_shared<ClipboardSync>(
      *clipboard, [publisher](const std::string& text) { publisher->pushClipboard(text); }, services.log);
  services.makeLoupe = [p = *platform](LoupeSource::JPEGCallback onJPEG) { return p->makeLoupe(std::move(onJPEG)); };
  // Runs after every default is in place and before services is moved away, so a test can read,
  // replace or add services.
  if (extend) extend(services);
  host->controller_ = SessionController::create(std::move(services), /*injectInput=*/true, /*showCursor=*/false);

  AgentEventThread::Handlers handlers;
  handlers.handle = [controller = host->controller_](const AgentEvent::Event& e) { controller->handle(e); };
  handlers.loopEnded = [controller = host->controller_] { controller->shutdown(); };
  host->state_ = std::make_shared<StateRecorder>();
  handlers.state = host->state_;
  host->events_ = AgentEventThread::start(host->core_, std::move(handlers));
  return host;
}

MediaHost::~MediaHost() {
  if (events_) {
    // The thread is joined before the controller and core are released, because its handlers call
    // into the controller. The data folder goes last.
    events_->requestStop();
    if (core_) vurn_agent_shutdown(core_->handle());
    events_->join();
  }
  controller_.reset();
  core_.reset();
  if (!dataDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }
}

std::vector<std::string> MediaHost::logLines() {
  std::lock_guard lock(*logMutex_);
  return *log_;
}

std::expected<std::unique_ptr<TestViewer>, std::string> TestViewer::open(const std::string& pairing, uint32_t width,
                                                                         uint32_t height) {
  std::unique_ptr<TestViewer> viewer(new TestViewer());
  std::random_device rd;
  // random_device yields 32 bits a draw, so two draws make up the 64-bit key.
  const uint64_t key = (static_cast<uint64_t>(rd()) << 32) | rd();
  auto session = vurn_client::ClientSession::open(pairing, "media-e2e", width, height, 15, std::nullopt, 1.0f, key);
  if (!session) return std::unexpected(session.error().to_string());
  viewer->session_ = std::move(*session);
  return viewer;
}

TestViewer::~TestViewer() {
  if (session_) session_->close();
}

std::optional<vurn_client::SessionEvent> TestViewer::waitEvent(
    const std::function<bool(const vurn_client::SessionEvent&)>& want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = session_->poll_event(100);
    // Tested before the Closed check, so a caller can wait for Closed itself. Events that don't
    // match are dropped, and a later call won't see them.
    if (e && want(*e)) return e;
    if (e && e->is<vurn_client::SessionEvent::Closed>()) return std::nullopt;
  }
  return std::nullopt;
}

int TestViewer::decodeQueuedFrames() {
  int count = 0;
  while (auto frame = session_->poll_frame(0)) {
    auto& decoder = decoders_[frame->display];
    if (!decoder) decoder = std::make_unique<H264TestDecoder>(decoderThreads_);
    // The picture is discarded, but decoding is still needed: later H.264 frames may refer to this
    // one.
    decoder->decode(frame->data);
    ++count;
  }
  return count;
}

std::optional<DecodedPicture> TestViewer::waitPicture(uint32_t display,
                                                      const std::function<bool(const DecodedPicture&)>& want,
                                                      std::chrono::milliseconds limit, uint64_t takenFromMs) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = session_->poll_frame(100);
    if (!frame) {
      // Checked only when no frame came, so frames still queued at closing are looked at first.
      if (session_->is_closed()) return std::nullopt;
      continue;
    }
    auto& decoder = decoders_[frame->display];
    if (!decoder) decoder = std::make_unique<H264TestDecoder>(decoderThreads_);
    // Frames of other displays and frames older than takenFromMs are decoded too, which keeps each
    // decoder's reference pictures complete; only the test below filters them out.
    auto picture = decoder->decode(frame->data);
    if (frame->display == display && picture && frame->pts >= takenFromMs && want(*picture)) return picture;
  }
  return std::nullopt;
}

uint32_t LoupeTile::rgbAt(int x, int y) const {
  // Rows are packed without padding, three bytes a pixel: in a tile 10 wide, x=2, y=1 starts at
  // byte 36. Coordinates must lie inside the tile, as nothing checks them here.
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

bool LoupeTile::shows(uint32_t colour, bool centre) const {
  auto close = [&](uint32_t got) {
    // Each channel may be off by up to 24, which leaves room for JPEG loss: 0x80 matches 0x68 to
    // 0x98.
    for (int shift : {16, 8, 0})
      if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((colour >> shift) & 0xFF)) > 24)
        return false;
    return true;
  };
  // Samples sit three pixels in from each edge: at width 100, columns 3 and 96. Tiles under 8
  // pixels either way, empty ones included, are refused before any pixel is read.
  const int r = width - 4, b = height - 4;
  if (width < 8 || height < 8) return false;
  return (!centre || close(rgbAt(width / 2, height / 2))) && close(rgbAt(3, 3)) && close(rgbAt(r, 3)) &&
         close(rgbAt(3, b)) && close(rgbAt(r, b));
}

std::optional<LoupeTile> decodeTile(const std::vector<uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  LoupeTile t;
  int subsampling = 0, colourspace = 0;
  // The header comes first because its dimensions size the RGB buffer. The pitch of 0 below means
  // tightly packed rows, as rgbAt() expects.
  bool ok = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &t.width, &t.height, &subsampling, &colourspace) == 0;
  if (ok) {
    t.rgb.resize(static_cast<size_t>(t.width) * t.height * 3);
    ok = tjDecompress2(h, jpeg.data(), jpeg.size(), t.rgb.data(), t.width, 0, t.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  if (!ok) return std::nullopt;
  return t;
}

MicTone micTone(double hz, double seconds) {
  MicTone t;
  AudioEncoder encoder(
      false, [&](uint8_t, int, int, std::span<const uint8_t> c) { t.asc.assign(c.begin(), c.end()); },
      [&](std::span<const uint8_t> p, uint64_t) { t.packets.emplace_back(p.begin(), p.end()); });
  std::vector<float> pcm(static_cast<size_t>(48000 * seconds));
  // A sine at half of full scale: 1000 Hz takes 48 samples a cycle, so sample 12 is the first
  // peak, 0.5.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  encoder.encode(PcmChunk{pcm, 48000, 1, 0});
  return t;
}
