/*
 * Opens a window that shows and controls a remote desktop, from the first connection attempt to
 * the end of the session. One worker job tries the host's routes in order and posts its outcome to
 * the GUI thread: a session to attach, a question for the connection key, or a panel that tells
 * how the routes failed. An attached session gets two loops on worker threads, one feeding frames
 * to the shared renderer and one handling host events; both reach the window through jobs posted
 * to the GUI thread, which are skipped once the controller is gone. Widgets and session state are
 * touched on the GUI thread, while the cancel flag is an atomic shared with the connect job.
 * Notices are kept as functions that look up their text, so a change of language can show them
 * anew.
 */
#include "viewer/VurnViewerController.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "platform/clipboard/Clipboard.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Discard.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/ScreenFit.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/SystemColors.hpp"
#include "viewer/ViewerLoops.hpp"
#include "viewer/ViewerWorkers.hpp"
#include "vurn_client/links.hpp"
#include "vurn_proto/pairing.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerView.hpp"

namespace {
// The constructor reads both settings and the two change handlers write them, so a choice made in
// one window is the starting point of the next.
const QString kQualityKey = QStringLiteral("viewerQualityLevel");
const QString kAutoDowngradeKey = QStringLiteral("viewerAutoDowngrade");
// How long the notice of text the host could not type stays.
constexpr int kTextNotTypedNoticeMs = 5000;
// The inside margin of the notices' card.
constexpr int kStatusPadding = 12;
using Route = CloudAPI::VurnHostEntry::Route;

// Whether the pairing reaches its host through the cloud (and so needs the account): a
// share link, a link, or a room pairing of the cloud (kinds c, w and u).
bool resolvedThroughCloud(const std::string& pairing) {
  namespace links = vurn_client::webrtc_session;
  // The two link codes are looked for in the raw text before it is parsed as a pairing. A text
  // that is neither a link nor a valid pairing counts as not resolved through the cloud, and so
  // its request carries no account token.
  if (links::extract_vurn_share_code(pairing) || links::extract_vurn_link_code(pairing)) return true;
  const auto parsed = vurn_proto::Pairing::parse(pairing);
  return parsed && (parsed->cloudflare || parsed->websocket || parsed->unified);
}

// The label put in front of a route's failure. A plain route has none, and connectionFailureText()
// then leaves out the colon as well.
QString routeName(Route route) {
  switch (route) {
    case Route::unified: return L("短链接");
    case Route::direct: return L("直连");
    case Route::relay: return L("中继");
    case Route::websocket: return L("TCP 中继");
    case Route::plain: break;
  }
  return {};
}

// Runs `job` on the GUI thread (from any thread); it is skipped when `target` is gone.
template <class Job>
void onMainThread(QPointer<VurnViewerController> target, Job job) {
  // The application object is the context, not the target, because the target may be gone by the
  // time the job is posted. The call is queued even from the GUI thread, so the job runs after the
  // current event handler and not inside it.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [target, job = std::move(job)]() mutable {
        // Tested here, on the GUI thread and right before the call, so the controller cannot
        // vanish between the test and the job. A test on the posting thread would give no such
        // guarantee.
        if (target) job(*target);
      },
      Qt::QueuedConnection);
}

// The level stored by an earlier window: 3 only when the integer 3 is stored.
int storedQualityLevel(const UserDefaults* defaults) {
  if (!defaults) return 0;
  const QVariant v = defaults->object(kQualityKey);
  const auto type = v.typeId();
  // The type is checked before the value because toLongLong() would also convert a text "3" or a
  // 3.0. Those give 0 here, as does a stored integer such as 2.
  const bool integral = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
                        type == QMetaType::ULongLong;
  return integral && v.toLongLong() == 3 ? 3 : 0;
}
}  // namespace

// The services of a real window. The constructor takes them as a parameter, so another caller can
// pass replacements; whatever is not set here keeps the default of Services.
VurnViewerController::Services VurnViewerController::standardServices() {
  Services s;
  s.open = vurnViewerOpener();
  s.defaults = UserDefaults::standard();
  s.clipboard = std::make_shared<QtClipboard>();
  s.keys = windowSystemKeyLookups();
  s.clientName = QSysInfo::machineHostName().toStdString();
  s.cancelOpens = &VurnViewer::cancelOpensInProgress;
  return s;
}

// Only stores what show() and the connect job need; no widget is made and nothing is connected
// yet. The renderer is held by a shared pointer because the frame and event loops keep it while
// they run, which can be longer than this object lives.
VurnViewerController::VurnViewerController(CloudAPI::VurnHostEntry host, std::optional<std::string> cloudBase,
                                           std::optional<std::string> cloudToken,
                                           std::optional<std::string> connectionKey, Services services)
    : host_(std::move(host)),
      cloudBase_(std::move(cloudBase)),
      cloudToken_(std::move(cloudToken)),
      connectionKey_(std::move(connectionKey)),
      services_(std::move(services)),
      renderer_(std::make_shared<VurnRenderer>(
          VurnRenderer::Options{services_.allowHardwareDecoding, 0, services_.attachHardwareDecoder})) {
  qualityLevel_ = storedQualityLevel(services_.defaults.get());
  // Automatic downgrade is on unless a stored value says otherwise, also when there is no settings
  // store.
  autoDowngrade_ = services_.defaults ? services_.defaults->boolObject(kAutoDowngradeKey).value_or(true) : true;
}

// The order matters. The flag stops the connect job before its next route, and the session is let
// go while the view still exists to release it. The event filters come off before the window is
// destroyed, so that its last events do not reach a half-destroyed controller, and view_ is
// cleared first because the window owns the view.
VurnViewerController::~VurnViewerController() {
  cancelled_->store(true);
  letSessionGo();
  if (view_) view_->removeEventFilter(this);
  if (window_) window_->removeEventFilter(this);
  view_ = nullptr;
  window_.reset();
}

// Makes one request per candidate, in the host's own order, which is the order connectCandidates()
// tries them in. A host without candidates gives an empty list, and the attempt then ends at once
// in the failure panel.
std::vector<ViewerOpenRequest> VurnViewerController::attemptsFor(const CloudAPI::VurnHostEntry& host,
                                                                 const std::optional<std::string>& cloudBase,
                                                                 const std::optional<std::string>& cloudToken,
                                                                 const std::optional<std::string>& connectionKey,
                                                                 const std::string& name, int64_t width,
                                                                 int64_t height, double scale) {
  const auto candidates = host.connectionCandidates();
  std::vector<ViewerOpenRequest> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    ViewerOpenRequest r;
    r.route = candidates[i].route;
    r.pairing = candidates[i].pairing;
    r.name = name.empty() ? "brol-vurn" : name;
    r.width = width;
    r.height = height;
    r.scale = scale;
    // The last candidate has its own time limit, since no other route follows it. With three
    // candidates, i = 0 and 1 get kEarlierAttemptSeconds, and i = 2 (2 + 1 == 3) gets
    // kLastAttemptSeconds; a single candidate counts as the last.
    r.timeoutSeconds = i + 1 == candidates.size() ? kLastAttemptSeconds : kEarlierAttemptSeconds;
    // Only what is resolved through the cloud gets the account's token.
    if (resolvedThroughCloud(r.pairing)) {
      r.cloudApiBase = cloudBase;
      r.authToken = cloudToken;
    }
    // No key: an empty one, which a host that wants its key refuses (that refusal tells
    // that the route reached it) and a pairing with a token of its own ignores.
    r.connectionKey = connectionKey.value_or(std::string());
    out.push_back(std::move(r));
  }
  return out;
}

// Builds the window once; a second call does nothing, also after the window has been closed. The
// widgets come first, then the window is shown, and only then does connecting start, since the
// requests carry the view's laid-out size and the screen's scale.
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

  view_ = new VurnViewerView(renderer_, services_.keys);
  column->addWidget(view_, 1);
  statusLabel_ = new QLabel;
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  statusLabel_->setTextFormat(Qt::PlainText);
  statusLabel_->setAlignment(Qt::AlignCenter);
  applyTextStyle(statusLabel_, TextStyle::body);
  // On a card, as the window's other messages over the picture: it reads on any picture.
  statusCard_ = glassCard(statusLabel_, 14, kStatusPadding);
  statusCard_->setObjectName(QStringLiteral("statusNotice"));
  statusCard_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The card is a child of the view but in no layout, so layoutOverlays() has to place it after
  // each change of its text or of the view's size.
  statusCard_->setParent(view_);
  statusText_ = [] { return L("正在连接…"); };
  statusLabel_->setText(statusText_());

  // The row of controls is added on top of the height, so that the picture area itself starts at
  // kWidth × kHeight unless fitting the window to the screen changes it.
  window_->resize(kWidth, kHeight + row->sizeHint().height());
  keepInsideScreen(window_.get());
  window_->installEventFilter(this);
  view_->installEventFilter(this);

  QPointer<VurnViewerController> self(this);
  view_->onCaptureChanged = [self](bool captured) {
    if (!self) return;
    if (self->shortcuts_) self->shortcuts_->setInhibited(captured);
    self->updateCaptureHint(captured);
  };

  window_->show();
  // X11 has no keyboard grab here: a Wayland compositor is asked for its shortcuts.
  if (WaylandShortcutsInhibitor::onWayland()) {
    // windowHandle() is null until the window has a native surface, so this has to come after
    // show().
    shortcuts_ = std::make_unique<WaylandShortcutsInhibitor>(window_->windowHandle());
    shortcuts_->onActiveChanged = [self](bool) {
      if (self && self->view_) self->updateCaptureHint(self->view_->captured());
    };
    shortcuts_->setInhibited(true);
  }
  // There is no session yet, so this hides the hint; attach() calls it again once there is one.
  updateCaptureHint(true);
  window_->raise();
  window_->activateWindow();
  view_->setFocus(Qt::OtherFocusReason);
  layoutOverlays();
  connectCandidates();
}

// Used by show() and again by retranslate(), which needs a new row. The state comes from
// qualityLevel_ and autoDowngrade_, not from the old widgets, so a rebuilt row shows the user's
// current choice.
void VurnViewerController::installQualityControls(QWidget* row) {
  quality_ = new SegmentedControl({L("高清"), QStringLiteral("xHD")});
  quality_->setObjectName(QStringLiteral("quality"));
  quality_->setAccessibleName(L("高清"));
  // Set before the signal is connected, so that building the row is not taken for a choice of the
  // user and written to the settings. The same holds for the check box below. Segment 1 stands for
  // level 3, segment 0 for level 0.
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

// The hint depends on the session, its end, the capture and the shortcut grant, so it has to be
// called after a change of any of them. Before the row exists it does nothing.
void VurnViewerController::updateCaptureHint(bool captured) {
  if (!captureLabel_) return;
  // Only a session controls anything: before there is one (connecting, the key asked
  // for, every route failed) and once it has ended, the row says nothing of control.
  const bool live = viewer_ && !endedText_;
  captureLabel_->setVisible(live);
  if (!live) {
    captureLabel_->clear();
    captureLabel_->setAccessibleName(QString());
    return;
  }
  // The host's desktop takes no input: nothing here controls it, whatever the keys and
  // the pointer do, so that is all the row says.
  const bool viewOnly = viewer_ && viewer_->desktopViewOnly();
  QString text = captured ? L("控制中 · Ctrl+Super+Esc 释放") : L("已释放 · 点画面/Ctrl+Super+Esc 控制");
  // A compositor that does not hand over its shortcuts (no such protocol, or not granted,
  // or not while another window has the keyboard) keeps them: the user is told.
  if (captured && shortcuts_ && !shortcuts_->active()) text += QStringLiteral(" · ") + L("系统快捷键仍由本机桌面处理");
  if (viewOnly) text = L("对方桌面只允许查看，不允许控制");
  captureLabel_->setText(text);
  captureLabel_->setAccessibleName(text);
  QPalette p = captureLabel_->palette();
  // Orange marks the one state the user may want to change: the desktop could be controlled, but
  // the input is released. Captured or view-only, the text keeps the quiet secondary colour.
  p.setColor(QPalette::WindowText, captured || viewOnly ? kitTextColor(p, TextTone::secondary) : QColor(255, 149, 0));
  captureLabel_->setPalette(p);
}

// Tries the routes one after another in a single worker job. The job ends in one of four ways:
// attach() with a session, askForKey(), failedOnRoutes(), or silently when it was cancelled.
// submitKey() calls it again with the typed key.
void VurnViewerController::connectCandidates() {
  // The requests ask for device pixels: a view of 1280 × 720 at a ratio of 1.5 asks for 1920 ×
  // 1080 with scale 1.5. Without a laid-out view the default window size stands in.
  const QSize size = view_ && view_->width() > 0 && view_->height() > 0 ? view_->size() : QSize(kWidth, kHeight);
  const double scale = window_ ? window_->devicePixelRatioF() : 2.0;
  auto attempts = attemptsFor(host_, cloudBase_, cloudToken_, connectionKey_, services_.clientName,
                              static_cast<int64_t>(size.width() * scale), static_cast<int64_t>(size.height() * scale),
                              scale);
  QPointer<VurnViewerController> self(this);
  // The job runs on a worker thread and may outlive the controller, so it captures copies and a
  // guarded pointer, never `this`. Members are reached through jobs posted to the GUI thread.
  auto job = [self, attempts = std::move(attempts), open = services_.open, cancelled = cancelled_,
              workers = &workers()] {
    using Answer = VurnViewer::OpenError::HostAnswer;
    std::vector<std::pair<Route, std::string>> failures;
    bool reachedHost = false, keyNeeded = false, triedOthers = false;
    for (const auto& attempt : attempts) {
      if (cancelled->load()) return;
      // Without an opener each route fails with the same message, so the window still reaches the
      // failure panel.
      auto opened = open ? open(attempt) : ViewerOpenResult(std::unexpected(VurnViewer::OpenError{0, "connect failed"}));
      if (opened) {
        std::shared_ptr<ViewerConnection> viewer = std::move(*opened);
        // onMainThread() would drop the job when the controller is gone, and the open session with
        // it. This one runs in either case, so that a session nobody wants is still asked to stop
        // and is released on a worker.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, viewer, workers]() mutable {
              if (self) {
                self->attach(std::move(viewer));
                return;
              }
              // Nobody wants it any more: it closes on a viewer thread.
              viewer->requestStop();
              workers->start("vurn.viewer.end", [v = std::move(viewer)]() mutable { v.reset(); });
            },
            Qt::QueuedConnection);
        return;
      }
      // Once the window has gone or the job was stopped, the error of the interrupted attempt is
      // of no use, so nothing is reported.
      if (cancelled->load()) return;
      const Answer answer = opened.error().hostAnswer();
      // The route reached the host, which wants its key (every route goes to the same
      // host): ask the user now rather than trying the others without one.
      if (answer == Answer::keyRefused) {
        // attemptsFor() puts an empty string where there is no key, so having a value is not
        // enough. With an empty key the prompt merely asks; with a typed key it says that the key
        // was refused.
        const bool keyGiven = attempt.connectionKey && !attempt.connectionKey->empty();
        onMainThread(self, [keyGiven](VurnViewerController& c) {
          c.hostWantsKey_ = true;
          c.askForKey(keyGiven ? KeyTrouble::refused : KeyTrouble::none);
        });
        return;
      }
      // These gather over the whole list. Two routes that both answer keyNeeded leave triedOthers
      // false, and the key is asked for; if the second one fails for another reason, triedOthers
      // is true and the failure panel is shown instead.
      reachedHost = reachedHost || answer == Answer::refused;
      keyNeeded = keyNeeded || answer == Answer::keyNeeded;
      triedOthers = triedOthers || answer != Answer::keyNeeded;
      failures.emplace_back(attempt.route, opened.error().message);
    }
    // A key only where no route could be tried without one; otherwise no route reached
    // a host that wants a key, and the window says how the routes failed.
    if (keyNeeded && !triedOthers) {
      onMainThread(self, [](VurnViewerController& c) { c.askForKey(KeyTrouble::none); });
      return;
    }
    onMainThread(self, [failures, reachedHost](VurnViewerController& c) { c.failedOnRoutes(failures, reachedHost); });
  };
  // The second function is the job's way to be stopped. The flag is raised before the open in
  // progress is cancelled, so that the job finds it set when that open returns and does not go on
  // to the next route.
  workers().start("vurn.viewer.connect", std::move(job), [cancelled = cancelled_, cancelOpens = services_.cancelOpens] {
    cancelled->store(true);
    if (cancelOpens) cancelOpens();
  });
}

// Takes over an opened session on the GUI thread. The window can have been closed while this
// object still lives, so the guarded pointer checked by the caller is not enough and closed_ is
// tested here.
void VurnViewerController::attach(std::shared_ptr<ViewerConnection> viewer) {
  if (closed_) {
    viewer->requestStop();
    release(std::move(viewer));
    return;
  }
  // An earlier session, if there is one, is released first; otherwise its loops would go on
  // running beside the new ones.
  letSessionGo();
  viewer_ = std::move(viewer);
  view_->setViewer(viewer_);
  hideStatus();
  if (failurePanel_) failurePanel_->hide();
  // A choice made while connecting had no session to go to, so the current level and the downgrade
  // setting are sent now, before the loops start.
  viewer_->setQuality(std::clamp(qualityLevel_, 0, 3), autoDowngrade_);
  // The hint needs viewer_ to be set: only from here on is the row allowed to speak of control.
  if (view_) updateCaptureHint(view_->captured());
  startLoops(viewer_);
}

// Shows that no route gave a session, unless the failure points to a wrong key. The panel is built
// on the first failure and kept, later failures only changing its contents.
void VurnViewerController::failedOnRoutes(std::vector<std::pair<Route, std::string>> failures, bool reachedHost) {
  if (!view_ || closed_) return;
  // The host answered before and wanted a key; with the key typed no route got an answer.
  // Over the stream relay a wrong key seals what the host cannot read, and it stays
  // silent: the key is asked for again, saying so.
  if (!reachedHost && hostWantsKey_ && keyTyped_) {
    askForKey(KeyTrouble::unanswered);
    return;
  }
  failures_ = std::move(failures);
  failureReachedHost_ = reachedHost;
  hideStatus();
  if (keyPrompt_) keyPrompt_->hide();
  if (!failurePanel_) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("failureContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* headline = new QHBoxLayout;
    headline->setSpacing(10);
    headline->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 18, SystemColor::orange()), 0,
                        Qt::AlignTop);
    failureSummary_ = new WrappingLabel(QString(), TextStyle::headline);
    failureSummary_->setObjectName(QStringLiteral("failureSummary"));
    headline->addWidget(failureSummary_, 1);
    column->addLayout(headline);
    detailsButton_ = new QPushButton;
    detailsButton_->setObjectName(QStringLiteral("failureDetailsButton"));
    detailsButton_->setFlat(true);
    detailsButton_->setFont(kitFont(TextStyle::caption));
    column->addWidget(detailsButton_, 0, Qt::AlignLeft);
    failureDetails_ = new WrappingLabel(QString(), TextStyle::caption, TextTone::secondary);
    failureDetails_->setObjectName(QStringLiteral("failureDetails"));
    failureDetails_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failureDetails_->hide();
    column->addWidget(failureDetails_);
    connect(detailsButton_, &QPushButton::clicked, this, [this] {
      detailsShown_ = !detailsShown_;
      showFailure();
    });
    failurePanel_ = glassCard(content, 14, 16);
    failurePanel_->setObjectName(QStringLiteral("failurePanel"));
    failurePanel_->setParent(view_);
  }
  // Each new failure starts with its details folded, even when the user had opened those of the
  // one before.
  detailsShown_ = false;
  showFailure();
  failurePanel_->show();
  failurePanel_->raise();
  layoutOverlays();
}

// Fills the panel from failures_, failureReachedHost_ and detailsShown_, for a new failure, the
// details button and a change of language alike. Without a panel it does nothing, so retranslate()
// can call it unconditionally.
void VurnViewerController::showFailure() {
  if (!failurePanel_) return;
  // The texts are looked up here, so that a change of the language shows them anew.
  failureSummary_->setText(failureReachedHost_ ? L("对方电脑拒绝了这次连接。")
                                               : L("无法连接到对方电脑：它可能已关机、已离线，或已关闭远程连接。"));
  const bool open = detailsShown_;
  const QString toggle = open ? L("隐藏详细信息") : L("显示详细信息");
  detailsButton_->setText(toggle);
  detailsButton_->setAccessibleName(toggle);
  detailsButton_->setIcon(SymbolIcon::icon(open ? QStringLiteral("chevron.up") : QStringLiteral("chevron.right"),
                                           kitTextColor(detailsButton_->palette(), TextTone::secondary)));
  failureDetails_->setText(connectionFailureText(failures_));
  failureDetails_->setVisible(open);
  // Opening or closing the details changes the height the panel needs, so it is placed again.
  layoutOverlays();
}

QLabel* VurnViewerController::failureSummary() const { return failureSummary_; }
QLabel* VurnViewerController::failureDetails() const { return failureDetails_; }

// Replaces the notice on screen. The text comes as a function, kept in statusText_ so that
// retranslate() can call it again. ofThePicture decides whether an arriving key frame may take the
// notice away.
void VurnViewerController::showStatus(std::function<QString()> text, bool ofThePicture) {
  // An ended session shows its end alone: a notice that was on its way (the silent
  // stream's) does not come up under it.
  if (!statusLabel_ || endedText_) return;
  // The count is the identity of the notice: a timer that remembers it can tell later whether its
  // own notice is still the latest one.
  ++statusShown_;
  statusOfPicture_ = ofThePicture;
  statusText_ = std::move(text);
  statusLabel_->setText(statusText_());
  statusLabel_->show();
  statusCard_->show();
  statusCard_->raise();
  layoutOverlays();
}

// Neither the count nor the text is touched, so a timer that fires for a notice already hidden
// just hides it once more.
void VurnViewerController::hideStatus() {
  if (!statusLabel_) return;
  statusLabel_->hide();
  statusCard_->hide();
}

// Shows the key prompt in place of the status and the failure panel. It is built on first use and
// kept; trouble picks the line under the title, which is hidden for KeyTrouble::none.
void VurnViewerController::askForKey(KeyTrouble trouble) {
  if (!view_ || closed_) return;
  keyTrouble_ = trouble;
  hideStatus();
  if (failurePanel_) failurePanel_->hide();
  if (!keyPrompt_) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* title = kitLabel(L("这台桌面需要连接密钥。"), TextStyle::headline);
    title->setObjectName(QStringLiteral("keyPromptTitle"));
    title->setAccessibleName(title->text());
    column->addWidget(title);
    keyDetail_ = new WrappingLabel(QString(), TextStyle::caption, TextTone::secondary);
    keyDetail_->setObjectName(QStringLiteral("keyPromptDetail"));
    keyDetail_->setTextFormat(Qt::PlainText);
    column->addWidget(keyDetail_);
    keyField_ = new QLineEdit;
    keyField_->setObjectName(QStringLiteral("connectionKey"));
    keyField_->setEchoMode(QLineEdit::Password);
    keyField_->setPlaceholderText(L("连接密钥"));
    keyField_->setAccessibleName(L("连接密钥"));
    keyField_->setFont(kitFont(TextStyle::body));
    keyField_->setMinimumWidth(260);
    column->addWidget(keyField_);
    keyButton_ = new QPushButton(L("用此密钥连接"));
    keyButton_->setObjectName(QStringLiteral("connectWithKey"));
    keyButton_->setAccessibleName(keyButton_->text());
    keyButton_->setFont(kitFont(TextStyle::body));
    keyButton_->setDefault(true);
    keyButton_->setEnabled(false);
    column->addWidget(keyButton_, 0, Qt::AlignRight);
    connect(keyField_, &QLineEdit::textChanged, keyButton_,
            [button = keyButton_](const QString& text) { button->setEnabled(!text.isEmpty()); });
    // Return reaches submitKey() even while the button is disabled, which is why submitKey() tests
    // for an empty field itself.
    connect(keyField_, &QLineEdit::returnPressed, this, [this] { submitKey(); });
    connect(keyButton_, &QPushButton::clicked, this, [this] { submitKey(); });
    keyPrompt_ = glassCard(content, 14, 16);
    keyPrompt_->setObjectName(QStringLiteral("keyPrompt"));
    keyPrompt_->setParent(view_);
  }
  // keyDetail_ is created above as a WrappingLabel, which is what makes the cast valid; a label of
  // another kind there would break it here and in retranslate().
  static_cast<WrappingLabel*>(keyDetail_)->setText(keyTroubleText());
  keyDetail_->setVisible(trouble != KeyTrouble::none);
  // Clearing a filled field also disables the button, through the textChanged connection made
  // above.
  keyField_->clear();
  keyPrompt_->show();
  keyPrompt_->raise();
  layoutOverlays();
  keyField_->setFocus(Qt::OtherFocusReason);
}

// Derived from keyTrouble_ on each call, so the prompt can show the same trouble again in another
// language.
QString VurnViewerController::keyTroubleText() const {
  switch (keyTrouble_) {
    case KeyTrouble::refused: return L("密钥未被接受。");
    case KeyTrouble::unanswered: return L("用这个密钥没有收到对方电脑的回应，密钥可能不正确。");
    case KeyTrouble::none: break;
  }
  return {};
}

// Starts the routes over with the typed key. The key has to be copied before the field is cleared,
// and the prompt makes way for the connecting notice, since both sit in the middle of the view.
void VurnViewerController::submitKey() {
  if (!keyField_ || keyField_->text().isEmpty() || closed_) return;
  // Kept for this window's attempts only.
  connectionKey_ = keyField_->text().toStdString();
  // Together with hostWantsKey_ this lets failedOnRoutes() take silence on every route for a key
  // that may be wrong, and ask again instead of showing the failure panel.
  keyTyped_ = true;
  keyField_->clear();
  keyPrompt_->hide();
  showStatus([] { return L("正在连接…"); });
  view_->setFocus(Qt::OtherFocusReason);
  connectCandidates();
}

// Reached from the renderer when a decoder cannot be opened and from the key frame hook. The
// reason is fixed in the notice, while the words around it follow the language.
void VurnViewerController::showDecoderError(const std::string& reason) {
  if (closed_) return;
  showStatus([detail = QString::fromStdString(reason)] { return L("视频解码器无法打开") + QStringLiteral(": ") + detail; });
}

// A worker pool given with the services takes precedence over the shared one; all jobs of this
// window, connecting, looping and closing, go through here.
ViewerWorkers& VurnViewerController::workers() const {
  return services_.workers ? *services_.workers : ViewerWorkers::shared();
}

// Gives up this reference on a worker thread, so that if it is the last one the session is
// destroyed there and does not hold up the GUI thread. Loops still running hold references of
// their own; then the last of them to end destroys it.
void VurnViewerController::release(std::shared_ptr<ViewerConnection> viewer) {
  if (!viewer) return;
  workers().start("vurn.viewer.end", [viewer = std::move(viewer)]() mutable { viewer.reset(); });
}

// Starts the frame loop and the event loop of one session. Each holds the session and the renderer
// strongly, so both stay valid until the loop returns, and the window weakly, so a loop does not
// keep it alive.
void VurnViewerController::startLoops(const std::shared_ptr<ViewerConnection>& viewer) {
  QPointer<VurnViewerController> self(this);
  // The callbacks are plain members that the render thread calls, so they are set before the frame
  // loop is started.
  renderer_->onPicture = view_->pictureNotifier();
  renderer_->onDecoderError = [self](const std::string& reason) {
    onMainThread(self, [reason](VurnViewerController& c) { c.showDecoderError(reason); });
  };
  // Held weakly: the session closes when its loops and its window let it go.
  auto stop = [weak = std::weak_ptr<ViewerConnection>(viewer)] {
    if (auto v = weak.lock()) v->requestStop();
  };
  workers().start(
      "vurn.viewer.frames",
      [viewer, renderer = renderer_, self] {
        ViewerLoops::FrameHooks hooks;
        hooks.keyframe = [self, renderer] {
          onMainThread(self, [renderer](VurnViewerController& c) {
            c.awaitingApproval_ = false;
            // The error is asked for first: a key frame can arrive although no decoder could be
            // opened, and hiding the notice then would leave an empty picture without a reason.
            if (auto reason = renderer->decoderError()) c.showDecoderError(*reason);
            else if (c.statusOfPicture_) c.hideStatus();
          });
        };
        hooks.noKeyframeYet = [self](int64_t frames) {
          onMainThread(self, [frames](VurnViewerController& c) { c.showNoKeyframeNotice(frames); });
        };
        ViewerLoops::runFrames(*viewer, *renderer, hooks);
      },
      stop);
  workers().start(
      "vurn.viewer.events",
      [viewer, renderer = renderer_, self] {
        ViewerLoops::EventHooks hooks;
        hooks.clipboard = [self](const std::string& text) {
          onMainThread(self, [text](VurnViewerController& c) { c.copyHostClipboard(QString::fromStdString(text)); });
        };
        hooks.pendingApproval = [self] {
          onMainThread(self, [](VurnViewerController& c) {
            c.awaitingApproval_ = true;
            c.showStatus([] { return L("已请求对方电脑允许这次连接，正在等待确认…"); });
          });
        };
        hooks.hostTrouble = [self](const std::string& why) {
          // Only remembered here; showNoKeyframeNotice() brings it up if the picture does not
          // come.
          onMainThread(self, [why = QString::fromStdString(why)](VurnViewerController& c) { c.hostTrouble_ = why; });
        };
        hooks.textNotTyped = [self](const std::string& text) {
          onMainThread(self,
                       [text = QString::fromStdString(text)](VurnViewerController& c) { c.showTextNotTyped(text); });
        };
        hooks.kicked = [self] {
          onMainThread(self, [](VurnViewerController& c) {
            c.awaitingApproval_ = false;
            // Set before the end is shown, so that the ended hook, when it runs afterwards, does
            // not replace the host's own ending with the general text about a lost connection.
            c.endedByHost_ = true;
            c.showEnded([] { return L("对方已结束了远程共享"); });
            // The host waits for this side to close the session: it closes now, the
            // window staying with the end it shows.
            c.letSessionGo();
          });
        };
        hooks.ended = [self] {
          onMainThread(self, [](VurnViewerController& c) {
            if (!c.endedByHost_) c.showEnded([] { return L("远程已断开连接"); });
          });
        };
        ViewerLoops::runEvents(*viewer, *renderer, hooks);
      },
      stop);
}

// Explains a picture that does not come, from what is known when the notice is made: the number of
// frames received and the trouble the host reported, if any.
void VurnViewerController::showNoKeyframeNotice(int64_t frames) {
  // Nothing comes before the host's user has allowed the session.
  if (awaitingApproval_ && frames == 0) return;
  // A host that said why its picture does not come is not taken for a network that
  // loses it.
  showStatus([frames, why = hostTrouble_] {
    // Received frames outweigh the host's message. With 12 frames the text says that a key frame
    // is missing, even if the host had reported trouble; with 0 frames the host's reason is shown
    // when there is one, and otherwise the text that no frame came.
    if (frames > 0) return Lf("已收到 %d 帧但一直没有关键帧，解码无法开始。", frames);
    if (!why.isEmpty()) return Lf("已连接，但对方电脑无法提供画面：%@", why);
    return L("已连接，但未收到任何视频帧（对方电脑没在发帧 / 中继视频不通）。");
  });
}

// Names the characters for a few seconds. The notice has to take itself away, as no later event of
// the session does so for it.
void VurnViewerController::showTextNotTyped(const QString& characters) {
  if (closed_) return;
  // A key frame that comes meanwhile does not take it away: it is no notice of the picture.
  showStatus([characters] { return Lf("%@ 无法在此桌面上输入", characters); }, false);
  // The count is read after showStatus() has raised it. If this notice is number 4 and another
  // comes within the 5000 ms, the timer finds 5 and leaves the newer one alone.
  QTimer::singleShot(kTextNotTypedNoticeMs, this, [this, shown = statusShown_] {
    if (statusShown_ == shown) hideStatus();
  });
}

// Text that the clipboard already holds is not set again, so a repeated message from the host does
// not count as a new copy.
void VurnViewerController::copyHostClipboard(const QString& text) {
  if (!services_.clipboard) return;
  if (services_.clipboard->text() != text) services_.clipboard->setText(text);
}

// Maps segment 1 to level 3 and segment 0 to level 0. The level is stored as an integer, the form
// storedQualityLevel() insists on. Without a session it just stays in qualityLevel_ until attach()
// sends it.
void VurnViewerController::qualityChanged(int segment) {
  qualityLevel_ = segment == 1 ? 3 : 0;
  if (services_.defaults) services_.defaults->set(kQualityKey, qualityLevel_);
  if (viewer_) viewer_->setQuality(std::clamp(qualityLevel_, 0, 3), autoDowngrade_);
}

// setQuality() takes the level and the downgrade setting together, so the unchanged level is sent
// along.
void VurnViewerController::autoToggled(bool on) {
  autoDowngrade_ = on;
  if (services_.defaults) services_.defaults->set(kAutoDowngradeKey, autoDowngrade_);
  if (viewer_) viewer_->setQuality(std::clamp(qualityLevel_, 0, 3), autoDowngrade_);
}

// Puts the window into its final state: greyed picture, no hint of control, and one message over
// everything. A second call reuses the overlay and changes its text.
void VurnViewerController::showEnded(std::function<QString()> makeText) {
  // Stored before anything else, because updateCaptureHint() and showStatus() both test it: the
  // first then stops speaking of control, the second refuses later notices.
  endedText_ = std::move(makeText);
  const QString text = endedText_();
  updateCaptureHint(view_ && view_->captured());
  hideStatus();
  if (view_) view_->setGreyed(true);
  if (!view_) return;
  if (!endedLabel_) {
    endedOverlay_ = new QWidget(view_);
    endedOverlay_->setObjectName(QStringLiteral("endedOverlay"));
    endedOverlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    endedOverlay_->setAutoFillBackground(true);
    QPalette p = endedOverlay_->palette();
    // An alpha of 128 out of 255 darkens the picture by about half, so the white text can be read
    // while the last picture stays recognisable.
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

// Places the overlays by hand, since they are children of the view without a layout of it. It has
// to run after each resize of the view and after each change of an overlay's text. Each overlay
// may be missing, as most are made when first needed.
void VurnViewerController::layoutOverlays() {
  if (!view_) return;
  if (statusLabel_) {
    // One line as long as it fits; a long text (every route's failure) wraps at 720 px
    // (the card's inside).
    const int room = std::max(100, std::min(view_->width() - 40 - 2 * kStatusPadding, 720));
    // Wrapping is switched off first, because the size hint of a wrapping label is not its width
    // on one line. A view 1280 px wide gives a room of 720, one of 500 px gives 500 - 40 - 24 =
    // 436; a text of 600 px stays on one line in the first and wraps in the second.
    statusLabel_->setWordWrap(false);
    const int natural = statusLabel_->sizeHint().width();
    statusLabel_->setWordWrap(natural > room);
    const int w = std::min(natural, room);
    // A wrapped label needs the height that belongs to its final width; its size hint would be for
    // some other width.
    const int h = statusLabel_->wordWrap() ? statusLabel_->heightForWidth(w) : statusLabel_->sizeHint().height();
    const QSize s(w + 2 * kStatusPadding, h + 2 * kStatusPadding);
    statusCard_->setGeometry(QRect(QPoint((view_->width() - s.width()) / 2, (view_->height() - s.height()) / 2), s));
  }
  if (endedOverlay_) endedOverlay_->setGeometry(view_->rect());
  if (keyPrompt_) {
    keyPrompt_->adjustSize();
    const QSize s = keyPrompt_->size();
    keyPrompt_->move((view_->width() - s.width()) / 2, (view_->height() - s.height()) / 2);
  }
  if (failurePanel_) {
    // Its texts wrap at its width: at most 460 px, less in a narrow window.
    const int w = std::max(200, std::min(view_->width() - 40, 460));
    // The width is settled first because the height follows from it: a view 1280 px wide gives
    // 460, one of 400 px gives 360, and the width does not go below 200.
    const int h = failurePanel_->hasHeightForWidth() ? failurePanel_->heightForWidth(w) : failurePanel_->sizeHint().height();
    // The panel is kept 40 px lower than the view but is allowed at least 80 px: in a view 300 px
    // high it gets at most 260. The zero in the next line keeps its top in sight when the view is
    // lower than the panel.
    failurePanel_->resize(w, std::min(h, std::max(80, view_->height() - 40)));
    failurePanel_->move((view_->width() - w) / 2, std::max(0, (view_->height() - failurePanel_->height()) / 2));
  }
}

// Brings an open window to the front; a closed one is not opened again.
void VurnViewerController::focus() {
  if (!window_ || closed_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// Goes through the window's Close event, so a close from code and one by the user both end in
// teardown() by way of the event filter.
void VurnViewerController::close() {
  if (window_) window_->close();
}

// Follows the view's resizing and the window's closing, activation and change of language. The
// event is passed on to the base class afterwards, so it is observed here and not consumed.
bool VurnViewerController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Resize) {
    layoutOverlays();
  } else if (watched == window_.get()) {
    if (event->type() == QEvent::Close) {
      teardown();
    } else if (event->type() == QEvent::WindowActivate) {
      // Qt may have given the window a new surface since it last asked.
      if (shortcuts_ && view_ && view_->captured()) shortcuts_->setInhibited(true);
      // The reset makes the renderer forget its decoder and parameter sets, and decoding can only
      // go on from a key frame. So one is requested right after it; without the request the
      // picture would stand still until the host sent one by itself.
      renderer_->reset();
      if (viewer_) viewer_->requestKeyframe();
    } else if (event->type() == QEvent::LanguageChange) {
      retranslate();
    }
  }
  return VurnViewerWindow::eventFilter(watched, event);
}

// Shows the window's texts in the new language. The key prompt keeps its widgets and whatever the
// user has typed so far; only its texts are set again.
void VurnViewerController::retranslate() {
  if (!window_ || !accessory_) return;
  // The row of controls is built again; the notices on screen are looked up anew.
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("accessory"));
  installQualityControls(row);
  // replaceWidget() hands back the old layout item, which the caller then owns, hence the delete.
  // It does not delete the old widget, which is discarded separately below.
  delete window_->layout()->replaceWidget(accessory_, row);
  // isVisibleTo() tells whether the row would be visible with the window shown, so a row hidden on
  // purpose stays hidden even when the language changes while the window itself is not on screen.
  row->setVisible(accessory_->isVisibleTo(window_.get()));
  discardWidget(accessory_);
  accessory_ = row;
  // captureLabel_ now points to the new, empty label, so the hint has to be filled in again.
  updateCaptureHint(view_ ? view_->captured() : true);
  if (statusLabel_ && statusText_) statusLabel_->setText(statusText_());
  if (keyPrompt_) {
    if (auto* title = keyPrompt_->findChild<QLabel*>(QStringLiteral("keyPromptTitle"))) {
      title->setText(L("这台桌面需要连接密钥。"));
      title->setAccessibleName(title->text());
    }
    keyField_->setPlaceholderText(L("连接密钥"));
    keyField_->setAccessibleName(L("连接密钥"));
    keyButton_->setText(L("用此密钥连接"));
    keyButton_->setAccessibleName(keyButton_->text());
    static_cast<WrappingLabel*>(keyDetail_)->setText(keyTroubleText());
  }
  showFailure();
  if (endedLabel_ && endedText_) {
    endedLabel_->setText(endedText_());
    endedLabel_->setAccessibleName(endedLabel_->text());
  }
  layoutOverlays();
}

// Runs once, however often the window is closed. closed_ is set before the session is let go, so
// that results posted by a connect job still under way find it and neither attach a session nor
// bring up a prompt. The signal goes out last.
void VurnViewerController::teardown() {
  if (closed_) return;
  closed_ = true;
  cancelled_->store(true);
  letSessionGo();
  emit closed();
}

// Ends the current session without closing the window, which is also what a host that stops
// sharing calls for. With no session it does nothing, so attach(), teardown() and the destructor
// can call it freely.
void VurnViewerController::letSessionGo() {
  if (!viewer_) return;
  // What the window holds is let go while the session still takes input.
  if (view_) view_->setViewer({});
  // Both loops end within one poll once the stop is requested; they hold what they use.
  viewer_->requestStop();
  // The move leaves viewer_ null, so a second call returns at once and the hint, updated next,
  // finds no session and disappears.
  release(std::move(viewer_));
  updateCaptureHint(view_ && view_->captured());
}

// One failure is given by its message alone, since there is no other route to tell it from.
// Several get a line each with the route's name: a relay's "timeout" and a plain route's "refused"
// become "中继: timeout" and, below it, "refused".
QString connectionFailureText(const std::vector<std::pair<Route, std::string>>& failures) {
  if (failures.empty()) return QStringLiteral("connect failed");
  if (failures.size() == 1) return QString::fromStdString(failures.front().second);
  QStringList parts;
  for (const auto& [route, message] : failures) {
    const QString name = routeName(route);
    parts << (name.isEmpty() ? QString() : name + QStringLiteral(": ")) + QString::fromStdString(message);
  }
  return parts.join(QLatin1Char('\n'));
}

// Makes the controller with the standard services. The window does not appear and nothing is
// connected until show() is called on the result.
std::unique_ptr<VurnViewerWindow> makeVurnViewerWindow(CloudAPI::VurnHostEntry host,
                                                       std::optional<std::string> cloudBase,
                                                       std::optional<std::string> cloudToken,
                                                       std::optional<std::string> connectionKey) {
  return std::make_unique<VurnViewerController>(std::move(host), std::move(cloudBase), std::move(cloudToken),
                                                std::move(connectionKey), VurnViewerController::standardServices());
}

// Wraps a bare pairing as a host entry. The pairing is also the id, so the same pairing gives the
// same id each time, and it serves as the name when none is given, so the window title is not left
// without one.
CloudAPI::VurnHostEntry vurnHostEntryForPairing(const std::string& pairing, const std::string& name) {
  CloudAPI::VurnHostEntry e;
  e.id = pairing;
  e.name = name.empty() ? pairing : name;
  e.pairing = pairing;
  return e;
}
