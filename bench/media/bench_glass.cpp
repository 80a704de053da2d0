// Glass to glass on loopback at 1080p: from the moment a square on a private Xvfb
// screen changes colour to the moment a QUIC viewer holds a decoded picture that shows
// it. Two measurements:
//  - GlassToGlassStages: the pipeline's steps run one after the other on one thread
//    (damage wait and XShm grab, I420 conversion of the changed part, x264 encoding, push into the host
//    agent runtime, QUIC delivery to the viewer, libavcodec decoding up to the picture it
//    hands out), each timed;
//  - GlassToGlassPipeline: the host as it runs (session controller, capture encoder
//    with its 60 Hz capture loop, runtime, viewer), end to end only: up to the decoded
//    picture that shows the change.
//  - WaylandCastStages: the Wayland capture stage taken apart, with the timestamps
//    mutter gives its frames (see there).
// The stages run on X11 (Xvfb, XShm with XDamage) and on a Wayland desktop (a headless
// GNOME session whose Xwayland shows the same background and square; mutter's screen
// cast through PipeWire), and the end prints both and their difference; the pipeline
// runs on X11.
// Each reports medians over kSamples changes as counters in milliseconds. The viewer
// decodes with slice threads, as the viewer window's decoder does. The stages also print
// the picture quality beside x264's superfast preset at the same bitrate (the settings
// before the encoder was tuned for latency): PSNR over all three planes of the decoded
// pictures against the encoder's input, and the bits each spent.
#include <benchmark/benchmark.h>

#include "CastProbe.hpp"
#include "MediaHost.hpp"
// X11 after the media headers: its macros (None) clash with their names.
#include "GlassHostSteps.hpp"
#include "WaylandDesktop.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kWidth = GlassScreen::kWidth, kHeight = GlassScreen::kHeight;
constexpr int kSamples = 60;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

using Screen = GlassScreen;

// The sum of squared differences of every sample of a decoded picture from the source.
double squaredError(const DecodedPicture& p, const I420Buffer& source) {
  double sum = 0;
  auto plane = [&](const std::vector<uint8_t>& got, int index, int w, int h) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* want = source.planes[index] + static_cast<size_t>(y) * source.strides[index];
      const uint8_t* row = got.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const double d = double(row[x]) - double(want[x]);
        sum += d * d;
      }
    }
  };
  plane(p.y, 0, p.width, p.height);
  plane(p.u, 1, (p.width + 1) / 2, (p.height + 1) / 2);
  plane(p.v, 2, (p.width + 1) / 2, (p.height + 1) / 2);
  return sum;
}

Screen& screen() {
  static Screen s;
  return s;
}

// The Wayland desktop and its screen, started on first use.
WaylandDesktop wayland;
std::unique_ptr<Screen> waylandScreenHeld;

Screen* waylandScreen() {
  if (wayland.tried) return waylandScreenHeld.get();
  JoinedGnomeSession* session = wayland.get(kWidth, kHeight);
  if (!session) return nullptr;
  auto s = std::make_unique<Screen>(session->gnome().x11Display());
  if (!s->ok()) {
    wayland.fail("Xwayland cannot be reached");
    return nullptr;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the windows shown
  waylandScreenHeld = std::move(s);
  return waylandScreenHeld.get();
}

std::map<std::string, double> glassMs;  // the stages' median glass to glass per backend

void BM_GlassToGlassStages(benchmark::State& state, const char* backend) {
  const bool onWayland = std::string(backend) == "wayland";
  Screen* where = onWayland ? waylandScreen() : &screen();
  if (!where) {
    state.SkipWithError(("not measured: " + wayland.missing).c_str());
    return;
  }
  Screen& scr = *where;
  auto grabber = onWayland ? GlassHostSteps::waylandGrabber() : GlassHostSteps::x11Grabber(scr);
  if (!grabber) {
    if (onWayland) {
      wayland.missing = grabber.error();
      waylandScreenHeld.reset();
      wayland.session.reset();
    }
    state.SkipWithError(("not measured: " + grabber.error()).c_str());
    return;
  }
  GlassHostSteps steps(scr, std::move(*grabber));
  auto viewer = TestViewer::open(steps.core().pairing(), kWidth, kHeight);
  if (!viewer) fail(viewer.error());
  auto& session = (*viewer)->session();
  steps.pushConfig();
  H264TestDecoder decoder(0);
  H264TestDecoder referenceDecoder;

  std::vector<double> capture, convert, encode, send, receive, decode, total;
  double squares = 0, referenceSquares = 0, samples = 0, bits = 0, referenceBits = 0;
  for (auto _ : state) {
    int misses = 0;
    for (int i = 0; i < kSamples + 1; ++i) {  // the first sample (key frame, connection warm-up) is not counted
      const auto t = steps.change(i == 0);
      std::optional<vurn_proto::VideoFrame> got;
      while (!got && Clock::now() - t.pushed < std::chrono::seconds(5)) got = session.poll_frame(1000);
      if (!got) fail("the viewer received nothing");
      const auto t5 = Clock::now();
      auto decoded = decoder.decode(got->data);
      // The viewer holds the picture once libavcodec hands it out; the copy the test
      // decoder makes of it for the checks below is not the viewer's.
      const auto t6 = decoded ? decoded->decodedAt : Clock::now();
      // The reference encodes every picture too, after the timed steps.
      const auto reference = steps.encodeReference(i == 0);
      auto referencePicture = reference.empty() ? std::nullopt : referenceDecoder.decode(reference);
      if (!decoded || !scr.shows(*decoded)) {
        ++misses;
        continue;
      }
      if (i == 0) continue;
      if (referencePicture) {
        squares += squaredError(*decoded, steps.picture());
        referenceSquares += squaredError(*referencePicture, steps.picture());
        samples += 1.5 * kWidth * kHeight;
        bits += 8.0 * static_cast<double>(got->data.size());
        referenceBits += 8.0 * static_cast<double>(reference.size());
      }
      capture.push_back(ms(t.grabbed - t.flipped));
      convert.push_back(ms(t.converted - t.grabbed));
      encode.push_back(ms(t.encoded - t.converted));
      send.push_back(ms(t.pushed - t.encoded));
      receive.push_back(ms(t5 - t.pushed));
      decode.push_back(ms(t6 - t5));
      total.push_back(ms(t6 - t.flipped));
    }
    state.counters["misses"] = misses;
  }
  state.counters["capture_ms"] = median(capture);
  state.counters["convert_ms"] = median(convert);
  state.counters["encode_ms"] = median(encode);
  state.counters["send_ms"] = median(send);
  state.counters["receive_ms"] = median(receive);
  state.counters["decode_ms"] = median(decode);
  state.counters["glass_ms"] = median(total);
  if (!total.empty()) glassMs[backend] = median(total);
  if (!capture.empty()) {
    std::sort(total.begin(), total.end());
    state.counters["glass_p90_ms"] = total[total.size() * 9 / 10];
  }
  auto psnr = [&](double sq) { return sq > 0 ? 10 * std::log10(255.0 * 255.0 * samples / sq) : 99.0; };
  if (samples > 0) {
    const double pictures = samples / (1.5 * kWidth * kHeight);
    state.counters["psnr_db"] = psnr(squares);
    state.counters["superfast_psnr_db"] = psnr(referenceSquares);
    state.counters["kbit_per_frame"] = bits / pictures / 1000;
    state.counters["superfast_kbit_per_frame"] = referenceBits / pictures / 1000;
  }
  viewer->reset();
}
BENCHMARK_CAPTURE(BM_GlassToGlassStages, x11, "x11")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GlassToGlassStages, wayland, "wayland")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the Wayland capture stage goes: a screen-cast stream of mutter's monitor read by
// a probe of its own (CastProbe), the square flipped through Xwayland after a pause
// (range 0, ms; 17 is about what the stages after the capture take), the highest frame
// rate offered (range 1; 0: none) and PipeWire's real-time process callback (range 2).
// Medians in ms from the drawing (XSync returned) to the timestamp mutter gave the
// frame that shows it (draw_to_pts_ms: mutter takes it once the stage's paint is issued,
// as it starts to record the frame), from there to the frame's arrival here
// (pts_to_arrival_ms: the recording, reading the stage's pixels back, and PipeWire's
// hop) and in all (draw_to_arrival_ms); the frames that came after the drawing without
// it (frames_without); the label says what was negotiated.
void BM_WaylandCastStages(benchmark::State& state) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  Screen* where = waylandScreen();
  if (!where) {
    state.SkipWithError(("not measured: " + wayland.missing).c_str());
    return;
  }
  Screen& scr = *where;
  auto displays = mutterDisplays();
  if (!displays) fail(displays.error());
  auto session = MutterSession::open(displays->displays.front().name, false);
  if (!session) fail(session.error());
  auto probe = CastProbe::open((*session)->pipewireNode(), kWidth, kHeight, Screen::kSquareX + Screen::kSquare / 2,
                               Screen::kSquareY + Screen::kSquare / 2,
                               {static_cast<int>(state.range(1)), state.range(2) != 0});
  if (!probe) fail(probe.error());
  std::vector<double> toPts, toArrival, total, without;
  int misses = 0;
  bool clocksAgree = true;
  for (auto _ : state) {
    for (int i = 0; i < kSamples + 1; ++i) {
      std::this_thread::sleep_for(pause);
      (*probe)->clear();
      scr.flip();
      const auto t0 = Clock::now();
      const bool white = scr.white;
      auto frames = (*probe)->waitFor(
          [&](uint32_t px) {
            const int g = (px >> 8) & 0xFF;
            return white ? g > 200 : g < 40;
          },
          std::chrono::seconds(5));
      if (!frames) {
        ++misses;
        continue;
      }
      if (i == 0) continue;
      const CastProbe::Frame& f = frames->back();
      total.push_back(ms(f.arrived - t0));
      without.push_back(static_cast<double>(frames->size() - 1));
      if (f.ptsNs >= 0) {
        const Clock::time_point pts{std::chrono::nanoseconds(f.ptsNs)};
        if (pts > f.arrived || f.arrived - pts > std::chrono::seconds(1)) clocksAgree = false;
        toPts.push_back(ms(pts - t0));
        toArrival.push_back(ms(f.arrived - pts));
      }
    }
  }
  state.counters["misses"] = misses;
  state.counters["draw_to_arrival_ms"] = median(total);
  if (clocksAgree && !toPts.empty()) {
    state.counters["draw_to_pts_ms"] = median(toPts);
    state.counters["pts_to_arrival_ms"] = median(toArrival);
  }
  state.counters["frames_without"] = median(without);
  if (!total.empty()) {
    std::sort(total.begin(), total.end());
    state.counters["draw_to_arrival_p90_ms"] = total[total.size() * 9 / 10];
    state.counters["draw_to_arrival_min_ms"] = total.front();
  }
  state.SetLabel((*probe)->negotiated() + (clocksAgree ? "" : ", pts not on the monotonic clock"));
}
BENCHMARK(BM_WaylandCastStages)
    ->Args({17, 0, 0})
    ->Args({100, 0, 0})
    ->Args({17, 240, 0})
    ->Args({17, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GlassToGlassPipeline(benchmark::State& state) {
  Screen& scr = screen();
  auto host = MediaHost::start(scr.server->display());
  if (!host) fail(host.error());
  auto viewer = TestViewer::open((*host)->core().pairing(), kWidth, kHeight);
  if (!viewer) fail(viewer.error());
  auto& v = **viewer;
  v.session().send_set_quality(3, false);  // native size
  v.setDecoderThreads(0);
  if (!v.waitPicture(0, [](const DecodedPicture& p) { return p.width == kWidth; })) fail("no native stream");

  std::vector<double> total;
  int misses = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      scr.flip();
      const auto t0 = Clock::now();
      auto p = v.waitPicture(0, [&](const DecodedPicture& pic) { return scr.shows(pic); }, std::chrono::seconds(5));
      if (!p) {
        ++misses;
        continue;
      }
      total.push_back(ms(p->decodedAt - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the capture loop go idle again
    }
  }
  state.counters["misses"] = misses;
  state.counters["glass_ms"] = median(total);
  if (!total.empty()) {
    std::sort(total.begin(), total.end());
    state.counters["glass_p90_ms"] = total[total.size() * 9 / 10];
  }
  viewer->reset();
  host->reset();
}
BENCHMARK(BM_GlassToGlassPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wayland beside X11, after all benchmarks ran.
void printWaylandBesideX11() {
  std::printf("\nGlass to glass, the stages one after the other (median ms):\n");
  const auto x = glassMs.find("x11"), w = glassMs.find("wayland");
  if (x != glassMs.end()) std::printf("  X11 (Xvfb, XShm + XDamage):  %.2f ms\n", x->second);
  if (w == glassMs.end()) {
    std::printf("  Wayland: not measured: %s\n",
                wayland.whyNotMeasured());
    return;
  }
  std::printf("  Wayland (mutter, PipeWire):  %.2f ms\n", w->second);
  if (x != glassMs.end())
    std::printf("  Wayland - X11: %+.2f ms (goal within 1 ms)\n", w->second - x->second);
}
}  // namespace

int main(int argc, char** argv) {
  return runWithWaylandReport(argc, argv, wayland, printWaylandBesideX11, [] { waylandScreenHeld.reset(); });
}
