#include "viewer/VurnViewerController.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSysInfo>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include <pthread.h>

#include "platform/clipboard/Clipboard.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Discard.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SymbolView.hpp"
#include "viewer/ViewerLoops.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerView.hpp"

namespace {
const QString kQualityKey = QStringLiteral("viewerQualityLevel");
const QString kAutoDowngradeKey = QStringLiteral("viewerAutoDowngrade");
constexpr std::string_view kCloudPairingPrefix = "vurnpair:1:c:";
constexpr std::string_view kShareLinkPrefix = "tessikshare://";

// Runs `job` on the GUI thread (from any thread); it is skipped when `target` is gone.
template <class Job>
void onMainThread(QPointer<VurnViewerController> target, Job job) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [target, job = std::move(job)]() mutable {
        if (target) job(*target);
      },
      Qt::QueuedConnection);
}

// The level stored by an earlier window: 3 only when the integer 3 is stored.
int storedQualityLevel(const UserDefaults* defaults) {
  if (!defaults) return 0;
  const QVariant v = defaults->object(kQualityKey);
  const auto type = v.typeId();
  const bool integral = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
                        type == QMetaType::ULongLong;
  return integral && v.toLongLong() == 3 ? 3 : 0;
}
}  // namespace

VurnViewerController::Services VurnViewerController::standardServices() {
  Services s;
  s.open = vurnViewerOpener();
  s.defaults = UserDefaults::standard();
  s.clipboard = std::make_shared<QtClipboard>();
  s.keysyms = x11KeysymLookup();
  s.clientName = QSysInfo::machineHostName().toStdString();
  return s;
}

VurnViewerController::VurnViewerController(CloudAPI::VurnHostEntry host, std::optional<std::string> cloudBase,
                                           std::optional<std::string> cloudToken,
                                           std::optional<std::string> connectionKey, Services services)
    : host_(std::move(host)),
      cloudBase_(std::move(cloudBase)),
      cloudToken_(std::move(cloudToken)),
      connectionKey_(std::move(connectionKey)),
      services_(std::move(services)),
      renderer_(std::make_shared<VurnRenderer>(VurnRenderer::Options{services_.allowHardwareDecoding, 0})) {
  qualityLevel_ = storedQualityLevel(services_.defaults.get());
  autoDowngrade_ = services_.defaults ? services_.defaults->boolObject(kAutoDowngradeKey).value_or(true) : true;
}

VurnViewerController::~VurnViewerController() {
  cancelled_->store(true);
  if (viewer_) viewer_->requestStop();
  // Both loops end within one poll once the stop is requested.
  if (frameThread_.joinable()) frameThread_.join();
  if (eventThread_.joinable()) eventThread_.join();
  if (view_) view_->removeEventFilter(this);
  if (window_) window_->removeEventFilter(this);
  view_ = nullptr;
  window_.reset();
}

std::vector<ViewerOpenRequest> VurnViewerController::attemptsFor(const CloudAPI::VurnHostEntry& host,
                                                                 const std::optional<std::string>& cloudBase,
                                                                 const std::optional<std::string>& cloudToken,
                                                                 const std::optional<std::string>& connectionKey,
                                                                 const std::string& name, int64_t width,
                                                                 int64_t height, double scale) {
  const auto candidates = host.connectionPairings();
  std::vector<ViewerOpenRequest> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    ViewerOpenRequest r;
    r.pairing = candidates[i];
    r.name = name.empty() ? "brol-vurn" : name;
    r.width = width;
    r.height = height;
    r.scale = scale;
    r.timeoutSeconds = i + 1 == candidates.size() ? kLastAttemptSeconds : kEarlierAttemptSeconds;
    // Cloud pairings and share links are resolved through the cloud; no other attempt
    // gets the account's token.
    if (r.pairing.starts_with(kCloudPairingPrefix) || r.pairing.starts_with(kShareLinkPrefix)) {
      r.cloudApiBase = cloudBase;
      r.authToken = cloudToken;
    }
    r.connectionKey = connectionKey;
    out.push_back(std::move(r));
  }
  return out;
}

void VurnViewerController::show() {
  if (shown_) return;
  shown_ = true;
  window_ = std::make_unique<QWidget>();
  window_->setObjectName(QStringLiteral("window"));
  window_->setWindowTitle(QString::fromStdString(host_.name) + QStringLiteral(" — Brolvane"));
  auto* column = new QVBoxLayout(window_.get());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("accessory"));
  installQualityControls(row);
  column->addWidget(row);
  accessory_ = row;

  view_ = new VurnViewerView(renderer_, services_.keysyms);
  column->addWidget(view_, 1);
  statusLabel_ = new QLabel(view_);
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  statusLabel_->setTextFormat(Qt::PlainText);
  statusLabel_->setAlignment(Qt::AlignCenter);
  statusLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  applyTextStyle(statusLabel_, TextStyle::body, TextTone::secondary);
  // Secondary text over the black picture: the light half of the palette's text colour.
  QPalette p = statusLabel_->palette();
  p.setColor(QPalette::WindowText, QColor(255, 255, 255, 140));
  statusLabel_->setPalette(p);
  statusText_ = [] { return L("正在连接…"); };
  statusLabel_->setText(statusText_());

  window_->resize(kWidth, kHeight + row->sizeHint().height());
  window_->installEventFilter(this);
  view_->installEventFilter(this);

  QPointer<VurnViewerController> self(this);
  view_->onCaptureChanged = [self](bool captured) {
    if (self) self->updateCaptureHint(captured);
  };
  updateCaptureHint(true);

  window_->show();
  window_->raise();
  window_->activateWindow();
  view_->setFocus(Qt::OtherFocusReason);
  layoutOverlays();
  connectCandidates();
}

void VurnViewerController::installQualityControls(QWidget* row) {
  quality_ = new SegmentedControl({L("高清"), QStringLiteral("xHD")});
  quality_->setObjectName(QStringLiteral("quality"));
  quality_->setAccessibleName(L("高清"));
  quality_->setCurrentIndex(qualityLevel_ == 3 ? 1 : 0);
  connect(quality_, &SegmentedControl::currentChanged, this, [this](int segment) { qualityChanged(segment); });
  autoBox_ = new QCheckBox(L("自动降级"));
  autoBox_->setObjectName(QStringLiteral("autoDowngrade"));
  autoBox_->setAccessibleName(L("自动降级"));
  autoBox_->setChecked(autoDowngrade_);
  connect(autoBox_, &QCheckBox::toggled, this, [this](bool on) { autoToggled(on); });
  captureLabel_ = new QLabel;
  captureLabel_->setObjectName(QStringLiteral("captureLabel"));
  captureLabel_->setTextFormat(Qt::PlainText);
  QFont small = captureLabel_->font();
  small.setPixelSize(11);
  captureLabel_->setFont(small);
  auto* stack = new QHBoxLayout(row);
  stack->setSpacing(10);
  stack->setContentsMargins(10, 3, 10, 3);
  stack->addWidget(captureLabel_);
  stack->addWidget(quality_);
  stack->addWidget(autoBox_);
  stack->addStretch(1);
}

void VurnViewerController::updateCaptureHint(bool captured) {
  if (!captureLabel_) return;
  const QString text = captured ? L("控制中 · ⌃⌘⎋ 释放") : L("已释放 · 点画面/⌃⌘⎋ 控制");
  captureLabel_->setText(text);
  captureLabel_->setAccessibleName(text);
  QPalette p = captureLabel_->palette();
  p.setColor(QPalette::WindowText, captured ? kitTextColor(p, TextTone::secondary) : QColor(255, 149, 0));
  captureLabel_->setPalette(p);
}

void VurnViewerController::connectCandidates() {
  const QSize size = view_ && view_->width() > 0 && view_->height() > 0 ? view_->size() : QSize(kWidth, kHeight);
  const double scale = window_ ? window_->devicePixelRatioF() : 2.0;
  auto attempts = attemptsFor(host_, cloudBase_, cloudToken_, connectionKey_, services_.clientName,
                              static_cast<int64_t>(size.width() * scale), static_cast<int64_t>(size.height() * scale),
                              scale);
  QPointer<VurnViewerController> self(this);
  std::thread([self, attempts = std::move(attempts), open = services_.open, cancelled = cancelled_] {
    std::string lastMessage = "connect failed";
    for (const auto& attempt : attempts) {
      auto opened = open ? open(attempt) : ViewerOpenResult(std::unexpected(VurnViewer::OpenError{0, lastMessage}));
      if (opened) {
        std::shared_ptr<ViewerConnection> viewer = std::move(*opened);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, viewer]() mutable {
              if (self) self->attach(std::move(viewer));
              else viewer->requestStop();
            },
            Qt::QueuedConnection);
        return;
      }
      lastMessage = opened.error().message;
      if (cancelled->load()) return;
    }
    onMainThread(self, [lastMessage](VurnViewerController& c) { c.failed(lastMessage); });
  }).detach();
}

void VurnViewerController::attach(std::shared_ptr<ViewerConnection> viewer) {
  if (closed_) {
    viewer->requestStop();
    return;
  }
  viewer_ = std::move(viewer);
  view_->setViewer(viewer_);
  statusLabel_->hide();
  viewer_->setQuality(std::clamp(qualityLevel_, 0, 3), autoDowngrade_);
  startLoops(viewer_);
}

void VurnViewerController::failed(const std::string& message) {
  showStatus([detail = QString::fromStdString(message)] { return L("连接失败") + QStringLiteral(": ") + detail; });
}

void VurnViewerController::showStatus(std::function<QString()> text) {
  if (!statusLabel_) return;
  statusText_ = std::move(text);
  statusLabel_->setText(statusText_());
  statusLabel_->show();
  layoutOverlays();
}

void VurnViewerController::startLoops(const std::shared_ptr<ViewerConnection>& viewer) {
  QPointer<VurnViewerController> self(this);
  QPointer<VurnViewerView> view(view_);
  renderer_->onPicture = [view] {
    // Only the atomic flag of the view is touched here; the repaint runs on the GUI thread.
    if (auto* v = view.data()) v->pictureReady();
  };
  if (frameThread_.joinable()) frameThread_.join();
  if (eventThread_.joinable()) eventThread_.join();
  frameThread_ = std::thread([viewer, renderer = renderer_, self] {
    pthread_setname_np(pthread_self(), "vurn.viewer.fra");
    ViewerLoops::FrameHooks hooks;
    hooks.keyframe = [self] {
      onMainThread(self, [](VurnViewerController& c) {
        if (c.statusLabel_) c.statusLabel_->hide();
      });
    };
    hooks.noKeyframeYet = [self](int64_t frames) {
      onMainThread(self, [frames](VurnViewerController& c) { c.showNoKeyframeNotice(frames); });
    };
    ViewerLoops::runFrames(*viewer, *renderer, hooks);
  });
  eventThread_ = std::thread([viewer, renderer = renderer_, self] {
    pthread_setname_np(pthread_self(), "vurn.viewer.eve");
    ViewerLoops::EventHooks hooks;
    hooks.clipboard = [self](const std::string& text) {
      onMainThread(self, [text](VurnViewerController& c) { c.copyHostClipboard(QString::fromStdString(text)); });
    };
    hooks.kicked = [self] {
      onMainThread(self, [](VurnViewerController& c) {
        c.endedByHost_ = true;
        c.showEnded([] { return L("对方已结束了远程共享"); });
        if (c.viewer_) c.viewer_->requestStop();
      });
    };
    hooks.ended = [self] {
      onMainThread(self, [](VurnViewerController& c) {
        if (!c.endedByHost_) c.showEnded([] { return L("远程已断开连接"); });
      });
    };
    ViewerLoops::runEvents(*viewer, *renderer, hooks);
  });
}

void VurnViewerController::showNoKeyframeNotice(int64_t frames) {
  showStatus([frames] {
    return frames > 0 ? Lf("已收到 %d 帧但一直没有关键帧，解码无法开始。", frames)
                      : L("已连接，但未收到任何视频帧（被控端没在发帧 / 中继视频不通）。");
  });
}

void VurnViewerController::copyHostClipboard(const QString& text) {
  if (!services_.clipboard) return;
  if (services_.clipboard->text() != text) services_.clipboard->setText(text);
}

void VurnViewerController::qualityChanged(int segment) {
  qualityLevel_ = segment == 1 ? 3 : 0;
  if (services_.defaults) services_.defaults->set(kQualityKey, qualityLevel_);
  if (viewer_) viewer_->setQuality(std::clamp(qualityLevel_, 0, 3), autoDowngrade_);
}

void VurnViewerController::autoToggled(bool on) {
  autoDowngrade_ = on;
  if (services_.defaults) services_.defaults->set(kAutoDowngradeKey, autoDowngrade_);
  if (viewer_) viewer_->setQuality(std::clamp(qualityLevel_, 0, 3), autoDowngrade_);
}

void VurnViewerController::showEnded(std::function<QString()> makeText) {
  endedText_ = std::move(makeText);
  const QString text = endedText_();
  if (statusLabel_) statusLabel_->hide();
  if (view_) view_->setGreyed(true);
  if (!view_) return;
  if (!endedLabel_) {
    endedOverlay_ = new QWidget(view_);
    endedOverlay_->setObjectName(QStringLiteral("endedOverlay"));
    endedOverlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    endedOverlay_->setAutoFillBackground(true);
    QPalette p = endedOverlay_->palette();
    p.setColor(QPalette::Window, QColor(0, 0, 0, 128));
    endedOverlay_->setPalette(p);
    auto* stack = new QVBoxLayout(endedOverlay_);
    stack->setSpacing(12);
    stack->addStretch(1);
    auto* symbol = new SymbolView(QStringLiteral("bolt.horizontal.circle"), 42, QColor(Qt::white));
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    endedLabel_ = new QLabel;
    endedLabel_->setObjectName(QStringLiteral("endedLabel"));
    endedLabel_->setTextFormat(Qt::PlainText);
    endedLabel_->setAlignment(Qt::AlignCenter);
    QFont f = kitFont(TextStyle::headline);
    f.setPixelSize(17);
    f.setWeight(QFont::DemiBold);
    endedLabel_->setFont(f);
    QPalette lp = endedLabel_->palette();
    lp.setColor(QPalette::WindowText, Qt::white);
    endedLabel_->setPalette(lp);
    stack->addWidget(endedLabel_, 0, Qt::AlignHCenter);
    stack->addStretch(1);
  }
  endedLabel_->setText(text);
  endedLabel_->setAccessibleName(text);
  endedOverlay_->show();
  endedOverlay_->raise();
  layoutOverlays();
}

void VurnViewerController::layoutOverlays() {
  if (!view_) return;
  if (statusLabel_) {
    statusLabel_->setMaximumWidth(std::max(100, view_->width() - 40));
    statusLabel_->setWordWrap(true);
    statusLabel_->adjustSize();
    const QSize s = statusLabel_->size();
    statusLabel_->move((view_->width() - s.width()) / 2, (view_->height() - s.height()) / 2);
  }
  if (endedOverlay_) endedOverlay_->setGeometry(view_->rect());
}

void VurnViewerController::focus() {
  if (!window_ || closed_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void VurnViewerController::close() {
  if (window_) window_->close();
}

bool VurnViewerController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Resize) {
    layoutOverlays();
  } else if (watched == window_.get()) {
    if (event->type() == QEvent::Close) {
      teardown();
    } else if (event->type() == QEvent::WindowActivate) {
      renderer_->reset();
      if (viewer_) viewer_->requestKeyframe();
    } else if (event->type() == QEvent::LanguageChange) {
      retranslate();
    }
  }
  return VurnViewerWindow::eventFilter(watched, event);
}

void VurnViewerController::retranslate() {
  if (!window_ || !accessory_) return;
  // The row of controls is built again; the notices on screen are looked up anew.
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("accessory"));
  installQualityControls(row);
  delete window_->layout()->replaceWidget(accessory_, row);
  row->setVisible(accessory_->isVisibleTo(window_.get()));
  discardWidget(accessory_);
  accessory_ = row;
  updateCaptureHint(view_ ? view_->captured() : true);
  if (statusLabel_ && statusText_) statusLabel_->setText(statusText_());
  if (endedLabel_ && endedText_) {
    endedLabel_->setText(endedText_());
    endedLabel_->setAccessibleName(endedLabel_->text());
  }
  layoutOverlays();
}

void VurnViewerController::teardown() {
  if (closed_) return;
  closed_ = true;
  cancelled_->store(true);
  if (viewer_) {
    viewer_->requestStop();
    viewer_.reset();
    view_->setViewer({});
  }
  emit closed();
}

std::unique_ptr<VurnViewerWindow> makeVurnViewerWindow(CloudAPI::VurnHostEntry host,
                                                       std::optional<std::string> cloudBase,
                                                       std::optional<std::string> cloudToken,
                                                       std::optional<std::string> connectionKey) {
  return std::make_unique<VurnViewerController>(std::move(host), std::move(cloudBase), std::move(cloudToken),
                                                std::move(connectionKey), VurnViewerController::standardServices());
}

CloudAPI::VurnHostEntry vurnHostEntryForPairing(const std::string& pairing, const std::string& name) {
  CloudAPI::VurnHostEntry e;
  e.id = pairing;
  e.name = name.empty() ? pairing : name;
  e.pairing = pairing;
  return e;
}
