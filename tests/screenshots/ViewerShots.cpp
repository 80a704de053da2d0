/*
 * Renders the viewer window in a chosen state and returns the result as a label holding a pixmap.
 * A picture, either painted here or passed in, is encoded to one H.264 key frame, which a scripted
 * in-memory session hands to a real controller in place of a network connection. The state asked
 * for decides what the controller's open callback answers: a session with certain events queued,
 * or an error. The calling thread then processes Qt events until the widgets show that state or
 * ten seconds pass, and only then is the window grabbed.
 */
#include "ViewerShots.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "media/H264Encoder.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "viewer/VurnViewerController.hpp"
#include "viewer/VurnViewerView.hpp"

namespace {
// A demo desktop of 1280 × 720: a wallpaper, one window and a dock.
QImage demoDesktop() {
  QImage image(1280, 720, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 1280, 720);
  sky.setColorAt(0, QColor(0x2b, 0x4c, 0x7e));
  sky.setColorAt(1, QColor(0x8a, 0x5a, 0x9e));
  p.fillRect(image.rect(), sky);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xf5, 0xf5, 0xf7));
  p.drawRoundedRect(QRectF(220, 110, 760, 440), 10, 10);
  p.setBrush(QColor(0xe2, 0xe2, 0xe6));
  p.drawRoundedRect(QRectF(220, 110, 760, 36), 10, 10);
  // Covers the rounded lower corners of the title bar: the bar spans y 110 to 146 with radius 10,
  // so a square strip from 130 to 146 leaves only its top corners round.
  p.fillRect(QRectF(220, 130, 760, 16), QColor(0xe2, 0xe2, 0xe6));
  const QColor dots[3] = {QColor(0xff, 0x5f, 0x57), QColor(0xfe, 0xbc, 0x2e), QColor(0x28, 0xc8, 0x40)};
  for (int i = 0; i < 3; ++i) {
    p.setBrush(dots[i]);
    p.drawEllipse(QPointF(242 + i * 20, 128), 6, 6);
  }
  p.setPen(QColor(0x1d, 0x1d, 0x1f));
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(18);
  p.setFont(f);
  p.drawText(QRectF(250, 170, 700, 30), QStringLiteral("quarterly-report.txt"));
  f.setPixelSize(14);
  p.setFont(f);
  for (int line = 0; line < 10; ++line)
    p.fillRect(QRectF(250, 220 + line * 28, 300 + (line * 97) % 380, 10), QColor(0xc7, 0xc7, 0xcc));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 90));
  p.drawRoundedRect(QRectF(440, 650, 400, 56), 16, 16);
  for (int i = 0; i < 6; ++i) {
    p.setBrush(QColor::fromHsv(i * 55, 160, 230));
    p.drawRoundedRect(QRectF(458 + i * 64, 658, 40, 40), 9, 9);
  }
  return image;
}

// The picture as one H.264 key frame (BT.709, limited range).
std::vector<uint8_t> encodeKeyFrame(const QImage& rgb) {
  const int w = rgb.width(), h = rgb.height();
  I420Buffer b(w, h);
  for (int y = 0; y < h; ++y) {
    // Reading the row as QRgb needs 32-bit pixels, so callers must pass a Format_RGB32 image.
    const QRgb* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      const double r = qRed(row[x]) / 255.0, g = qGreen(row[x]) / 255.0, bl = qBlue(row[x]) / 255.0;
      const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      // Black gives 16 and white 235, the ends of the limited luma range.
      b.planes[0][y * b.strides[0] + x] = static_cast<uint8_t>(std::lround(16 + 219 * luma));
      // Chroma has half the resolution both ways; the top left pixel of each 2 × 2 block stands
      // for the block, without averaging.
      if (x % 2 == 0 && y % 2 == 0) {
        // The divisors scale the colour difference to ±0.5: pure blue has luma 0.0722, so 0.9278 /
        // 1.8556 = 0.5 and the result is 128 + 112 = 240.
        b.planes[1][(y / 2) * b.strides[1] + x / 2] = static_cast<uint8_t>(std::lround(128 + 224 * (bl - luma) / 1.8556));
        b.planes[2][(y / 2) * b.strides[2] + x / 2] = static_cast<uint8_t>(std::lround(128 + 224 * (r - luma) / 1.5748));
      }
    }
  }
  auto enc = H264Encoder::create(w, h);
  // A failure to create the encoder and a failure to encode both end in an empty vector, so
  // callers get no reason.
  if (!enc) return {};
  auto out = (*enc)->encode(b, 0, true);
  return out && *out ? (*out)->annexB : std::vector<uint8_t>{};
}

// A session that delivers one key frame and, when told, the host's end or its word that
// text could not be typed; or, waiting for the host's user, nothing but the host's
// question.
class DemoSession final : public ViewerConnection {
 public:
  DemoSession(std::vector<uint8_t> frame, bool kicked, bool approval = false, bool notTyped = false) {
    if (approval) {
      // No frame is queued here, so the question is the only thing this session ever delivers.
      events_.push_back(VurnViewer::PendingApproval{});
      return;
    }
    frames_.push_back(Frame{VurnViewer::FrameBytes::copyOf(frame), 0, true});
    if (kicked) events_.push_back(VurnViewer::Kicked{"demo"});
    if (notTyped) events_.push_back(VurnViewer::TextNotTyped{"é"});
  }
  // The end comes once the picture has been taken.
  std::optional<Event> pollEvent(int64_t) override {
    std::lock_guard l(m_);
    // While the frame is still queued this returns at once, without the wait in take(). With
    // approval the frame queue is empty from the start, so the question goes out on the first
    // poll.
    return frames_.empty() ? take(events_) : std::nullopt;
  }
  std::optional<Frame> pollFrame(int64_t) override {
    std::lock_guard l(m_);
    return take(frames_);
  }
  bool isClosed() const override { return false; }
  void requestStop() override {
    std::lock_guard l(m_);
    // Only raises the flag. The polls don't look at it, but each waits briefly at most, so a
    // polling caller soon gets the chance to check isStopRequested().
    stop_ = true;
  }
  bool isStopRequested() const override {
    std::lock_guard l(m_);
    return stop_;
  }
  void requestKeyframe() override {}
  void sendKey(uint16_t, uint8_t, bool) override {}
  void sendText(const std::string&) override {}
  void sendMouseButton(uint8_t, bool) override {}
  void sendMouseMove(double, double) override {}
  void sendScroll(double, double) override {}
  void setQuality(int, bool) override {}

 private:
  // The next item, or none after a short wait (the caller holds the lock).
  template <class T>
  static std::optional<T> take(std::deque<T>& q) {
    if (q.empty()) {
      // Keeps a polling loop from spinning on an empty queue. The lock stays held meanwhile, so
      // other calls that need it can wait these 20 ms too.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::nullopt;
    }
    T item = std::move(q.front());
    q.pop_front();
    return item;
  }
  mutable std::mutex m_;
  std::deque<Frame> frames_;
  std::deque<Event> events_;
  bool stop_ = false;
};
}  // namespace

// Must run where Qt events can be processed, since it pumps the event loop itself. The returned
// label has no parent, so the caller owns it.
QWidget* makeViewerShot(std::optional<AgentLang> lang, ViewerShot what, const QImage& picture) {
  // Comes before the controller is built, because ready() compares the label's text with strings
  // looked up in the current language.
  setCurrentAgentLang(lang);
  // Encoded once and reused by later calls.
  static const std::vector<uint8_t> demoFrame = encodeKeyFrame(demoDesktop());
  const std::vector<uint8_t> frame = picture.isNull() ? demoFrame : encodeKeyFrame(picture.convertToFormat(QImage::Format_RGB32));
  const bool ended = what == ViewerShot::ended;
  // Declared before the services and the controller, so it is destroyed after them and the
  // settings file's folder outlives its users.
  QTemporaryDir dir;
  VurnViewerController::Services services;
  services.defaults = UserDefaults::open(dir.filePath(QStringLiteral("defaults.json")));
  services.clientName = "demo";
  services.allowHardwareDecoding = false;
  // Captures by value, so the callback and each session it makes have their own data to work from.
  services.open = [ended, what, frame](const ViewerOpenRequest& r) -> ViewerOpenResult {
    using Route = CloudAPI::VurnHostEntry::Route;
    switch (what) {
      // The same refusal serves both key states; what separates them is whether the controller was
      // given a key to begin with.
      case ViewerShot::keyPrompt:
        return std::unexpected(VurnViewer::OpenError{3, "rejected (2): invalid token"});
      case ViewerShot::keyRefused:
        return std::unexpected(VurnViewer::OpenError{3, "rejected (2): invalid token"});
      case ViewerShot::approval: return std::make_shared<DemoSession>(frame, false, true);
      case ViewerShot::textNotTyped: return std::make_shared<DemoSession>(frame, false, false, true);
      case ViewerShot::failed:
      case ViewerShot::failedDetails:
        // Routes fail with different errors, so the details have distinct lines to show.
        switch (r.route) {
          case Route::unified: return std::unexpected(VurnViewer::OpenError{4, "timeout"});
          case Route::direct: return std::unexpected(VurnViewer::OpenError{4, "timeout"});
          case Route::relay:
            return std::unexpected(VurnViewer::OpenError{3, "runtime: signaling connect: connection refused"});
          default: return std::unexpected(VurnViewer::OpenError{3, "runtime: stream connect: connection refused"});
        }
      default: return std::make_shared<DemoSession>(frame, ended);
    }
  };
  CloudAPI::VurnHostEntry host;
  host.id = "demo";
  host.name = "Studio iMac";
  host.endpoint = "192.168.1.20:4859";
  host.pairing = "vurnpair:1:192.168.1.20:4859:demo:";
  if (what == ViewerShot::failed || what == ViewerShot::failedDetails) {
    // The four routes a desktop publishes.
    host.unifiedPairing = "tessiklink://demo1234";
    host.directPairing = host.pairing;
    host.relayPairing = "vurnpair:1:c:demo:";
    host.websocketPairing = "vurnpair:1:w:demo:";
  }
  // A key given that the host refuses.
  const std::optional<std::string> key =
      what == ViewerShot::keyRefused ? std::optional<std::string>("wrong key") : std::nullopt;
  VurnViewerController controller(host, "https://cloud.example", "demo-token", key, services);
  controller.show();
  // At its own size, as on a desktop larger than the offscreen screen it fits itself into.
  QWidget* window = controller.window();
  window->resize(VurnViewerController::kWidth,
                 VurnViewerController::kHeight + window->findChild<QWidget*>(QStringLiteral("accessory"))->sizeHint().height());
  QElapsedTimer t;
  t.start();
  // Not a pure check: for failedDetails it also clicks the details button once the failure panel
  // is visible and the details are still hidden.
  auto ready = [&] {
    switch (what) {
      case ViewerShot::keyPrompt:
      case ViewerShot::keyRefused: return controller.keyPrompt() && controller.keyPrompt()->isVisible();
      case ViewerShot::approval:
        return controller.statusLabel()->isVisible() &&
               controller.statusLabel()->text() == L("已请求对方电脑允许这次连接，正在等待确认…");
      case ViewerShot::textNotTyped:
        // Both conditions are needed, as the message may only be captured together with the
        // decoded picture behind it.
        return !controller.view()->shownPicture().isNull() && controller.statusLabel()->isVisible() &&
               controller.statusLabel()->text() == Lf("%@ 无法在此桌面上输入", QStringLiteral("é"));
      case ViewerShot::failed:
      case ViewerShot::failedDetails:
        if (!controller.failurePanel() || !controller.failurePanel()->isVisible()) return false;
        if (what == ViewerShot::failedDetails && controller.failureDetails()->isHidden())
          controller.detailsButton()->click();
        return true;
      case ViewerShot::ended:
        if (!controller.endedOverlay() || !controller.endedOverlay()->isVisible()) return false;
        // The overlay alone is not enough: the ended state also needs the last picture to be on
        // show beneath it.
        [[fallthrough]];
      case ViewerShot::live: return !controller.view()->shownPicture().isNull();
    }
    return false;
  };
  while (!ready() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Reached on timeout as well; the window is then captured in whatever state it is, with no error
  // reported.
  auto* shot = new QLabel;
  // The pixmap is a copy of the window's rendering, so it stays valid after the controller is
  // closed and destroyed.
  shot->setPixmap(controller.window()->grab());
  shot->resize(shot->pixmap().size());
  controller.close();
  return shot;
}
