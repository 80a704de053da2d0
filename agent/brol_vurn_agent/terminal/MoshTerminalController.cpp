/*
 * Opens a terminal window for a saved host and takes it through connecting, running and closing.
 * show() builds the widgets and starts a chain: connectToHost() gathers logins, address and
 * perhaps the host key on a worker, prepared() settles the key, startServer() tries the logins
 * over SSH, and serverStarted() joins a UDP session to the view. Asynchronous stages are counted
 * in pendingSteps_; workEnded is emitted once that count is zero and the window is closed. Late
 * results mostly stop at closed_, but a server already started still gets a session, so that it
 * can be told to end.
 */
#include "MoshTerminalController.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "brolvane_core/brolvane_session.hpp"
#include "brolvane_core/mosh_udp_transport.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/MoshConnection.hpp"
#include "terminal/TerminalCursorClick.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/TerminalSpec.hpp"
#include "terminal/SshErrorText.hpp"
#include "terminal/stores/SshLogins.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/LanguageFollower.hpp"

namespace bb = brolvane_bootstrap;
using brolvane_core::BrolvanePredictionMode;

namespace {

BrolvanePredictionMode predictionModeOf(const QString& raw) {
  if (raw == QLatin1String("always")) return BrolvanePredictionMode::always;
  if (raw == QLatin1String("never")) return BrolvanePredictionMode::never;
  return BrolvanePredictionMode::adaptive;
}

// The switch has no default case, so a compiler can warn here when an enumerator is added;
// adaptive leaves the switch and takes the final return.
PredictedEcho::Mode echoModeOf(BrolvanePredictionMode mode) {
  switch (mode) {
    case BrolvanePredictionMode::always:
      return PredictedEcho::Mode::always;
    case BrolvanePredictionMode::never:
      return PredictedEcho::Mode::never;
    case BrolvanePredictionMode::adaptive:
      break;
  }
  return PredictedEcho::Mode::adaptive;
}

// The host's first address, as text; or why there is none. The SSH start and the UDP
// flow both use it, so they reach the same machine.
std::expected<std::string, std::string> resolveOnce(const std::string& hostname) {
  addrinfo hints{};
  // Either address family will do, since the first entry found decides it.
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hostname.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return std::unexpected("cannot resolve " + hostname + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  // The IPv6 length is the larger of the two, so the buffer holds either family's text.
  char text[INET6_ADDRSTRLEN] = {};
  // The address bytes sit at a different place in the IPv4 and IPv6 structures, so the family has
  // to pick the cast before inet_ntop reads them.
  const void* addr = found->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  ::inet_ntop(found->ai_family, addr, text, sizeof text);
  ::freeaddrinfo(found);
  return std::string(text);
}

QString errorText(const bb::SshBootstrapError& error) { return sshErrorText(error); }

}  // namespace

QString MoshHost::subtitle() const { return sshHostSubtitle(user, hostname, port); }

// What the worker found before the mosh server is started.
struct MoshTerminalController::Prepared {
  SshLogins logins;
  std::expected<std::string, std::string> address;
  // The key met at first contact (only probed when the host has none stored).
  std::optional<std::expected<std::string, bb::SshBootstrapError>> probed;
};

// Counts a step on the main thread, runs the work in the global pool and posts the result back
// through qApp. The worker carries the QPointer along but does not look through it; the check is
// made on the main thread, where the controller lives. The step ends after done(), so a follow-up
// step begun inside done() is counted first: the count goes 1, 2, 1 and does not touch zero
// between two stages, which would emit workEnded too early on a closed window.
template <class Work, class Done>
void MoshTerminalController::offMainThread(Work work, Done done) {
  stepBegins();
  QPointer<MoshTerminalController> self(this);
  QThreadPool::globalInstance()->start([self, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    QMetaObject::invokeMethod(
        qApp,
        [self, done = std::move(done), result = std::move(result)]() mutable {
          if (!self) return;
          done(std::move(result));
          self->stepEnds();
        },
        Qt::QueuedConnection);
  });
}

// The echo mode is read from host_, not from the host parameter, which has already been moved from
// by then; this relies on host_ being declared before echo_.
MoshTerminalController::MoshTerminalController(MoshHost host, std::weak_ptr<MoshHostServices> services,
                                               std::shared_ptr<TerminalSettings> settings,
                                               TerminalDesktopServices* desktop, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      desktop_(desktop),
      echo_(echoModeOf(predictionModeOf(host_.predictionMode))) {
  // From here on desktop_ is not null, which the link and clipboard handlers rely on. ownDesktop_
  // is filled just when the caller passed none, so a caller's object stays the caller's.
  if (desktop_ == nullptr) {
    ownDesktop_ = std::make_unique<TerminalDesktopServices>();
    desktop_ = ownDesktop_.get();
  }
}

// The filters and the delegate are taken off before the window is deleted, so that neither the
// window nor the view calls into a controller that is half destroyed. The window has no parent
// widget and does not delete itself on closing, which is why it is deleted here.
MoshTerminalController::~MoshTerminalController() {
  if (connection_ != nullptr) connection_->close();
  if (TerminalView* view = terminal()) {
    view->removeEventFilter(this);
    view->setDelegate(nullptr);
  }
  if (window_) window_->removeEventFilter(this);
  delete window_.data();
}

// The view dies with its window, and the guard turns null at that moment while terminal_ keeps the
// old address. Code that may run late should ask here instead of reading terminal_.
TerminalView* MoshTerminalController::terminal() const { return terminalGuard_ ? terminal_ : nullptr; }

// A host without a name, with user "ann", host name "box" and port 2222, gives "ann@box:2222 ·
// Mosh".
QString MoshTerminalController::windowTitle(const MoshHost& host) {
  return (host.name.isEmpty() ? host.subtitle() : host.name) + QStringLiteral(" \u00B7 Mosh");
}

void MoshTerminalController::show() {
  auto* window = new QWidget(nullptr, Qt::Window);
  // Closing just hides the window. Steps still under way may use it, and the destructor deletes
  // it.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setObjectName(QStringLiteral("moshWindow"));
  auto* view = new TerminalView(QRect(0, 0, 800, 500));
  view->setObjectName(QStringLiteral("terminal"));
  view->setDelegate(this);
  if (settings_) settings_->apply(*view);
  new OptionClickCursorRecognizer(view);
  terminal_ = view;
  terminalGuard_ = view;

  window->setWindowTitle(windowTitle(host_));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  window->resize(800, 500);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  window->installEventFilter(this);
  window_ = window;

  auto* label = new QLabel(L("正在通过 Mosh 连接…"), view);
  label->setObjectName(QStringLiteral("statusLabel"));
  label->setTextFormat(Qt::PlainText);
  // Drawn over the terminal: in the terminal's own text colour, which its theme makes
  // readable on its background (the window's grey text is not on a dark theme).
  {
    QPalette pal = label->palette();
    // The colour is read after the settings were applied to the view, so it is the one of the
    // chosen theme.
    pal.setColor(QPalette::WindowText, view->options().foreground);
    label->setPalette(pal);
  }
  view->installEventFilter(this);
  statusLabel_ = label;
  // The status line is said again in the new language; the rest follows by itself.
  followLanguageChanges(window, [this] {
    if (!statusLabel_ || statusLabel_->isHidden()) return;
    // The reason is copied first: fail() takes it by reference and goes through showStatus(),
    // which resets failure_ while the text is still needed.
    if (const std::optional<QString> failure = failure_) fail(*failure);
    else showStatus(relookedUp(statusLabel_->text()));
  });

  window->show();
  window->raise();
  window->activateWindow();
  view->setFocus(Qt::OtherFocusReason);
  // Said again after the window is shown, so that the label is centred on the size the layout has
  // given the view.
  showStatus(label->text());
  connectToHost();
}

// Watches two objects: the window for its closing and the view for its size. Both events are
// passed on to the base class, so they still take their normal course.
bool MoshTerminalController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.data() && event->type() == QEvent::Close) {
    windowWillClose();
  } else if (watched == terminalGuard_.data() && event->type() == QEvent::Resize && statusLabel_) {
    // The status line stays centred over the terminal.
    statusLabel_->adjustSize();
    QRect r = statusLabel_->rect();
    r.moveCenter(terminalGuard_->rect().center());
    statusLabel_->move(r.topLeft());
  }
  return QObject::eventFilter(watched, event);
}

// Shows a neutral status and forgets an earlier failure. The early return also protects the use of
// terminalGuard_ below, which is null once the view is gone.
void MoshTerminalController::showStatus(const QString& text) {
  if (!statusLabel_ || terminal() == nullptr) return;
  failure_.reset();
  statusLabel_->setText(text);
  statusLabel_->adjustSize();
  QRect r = statusLabel_->rect();
  r.moveCenter(terminalGuard_->rect().center());
  statusLabel_->move(r.topLeft());
  statusLabel_->show();
  statusLabel_->raise();
}

// The reason is stored after showStatus(), which clears failure_; the other way round it would be
// lost, and a language change would treat the text as a plain status. Once the window is closed,
// failures are dropped without a word.
void MoshTerminalController::fail(const QString& text) {
  if (closed_) return;
  showStatus(L("连接失败") + QStringLiteral(": ") + text);
  failure_ = text;
}

// While the window is open the count may fall to zero many times, as between connecting and
// closing, and nothing is emitted. If the window closed with one step left, this is where the
// count goes from 1 to 0 and workEnded is sent.
void MoshTerminalController::stepEnds() {
  --pendingSteps_;
  if (finished()) emit workEnded();
}

void MoshTerminalController::connectToHost() {
  // Locked for the whole worker run: the lambda's copy keeps the services alive while logins() may
  // be waiting.
  std::shared_ptr<MoshHostServices> services = services_.lock();
  if (!services) return;  // the application is going: the label keeps saying "connecting"
  // The port is a 64-bit number from the saved host, so it is checked before the SSH code gets it:
  // 70000 fails with "port 70000 is outside 0...65535", while 0 and 65535 pass.
  if (host_.port < 0 || host_.port > 65535) {
    fail(errorText(bb::ssh_bootstrap_error::connectionFailed{"port " + std::to_string(host_.port) +
                                                             " is outside 0...65535"}));
    return;
  }
  // The worker gets its own copy, because host_ belongs to the main thread and may change there.
  const MoshHost host = host_;
  // A stored fingerprint makes the probe needless: it is handed to the SSH start as the expected
  // key.
  const bool probe = !host_.hostKeyFingerprint.has_value();
  offMainThread(
      [services, host, probe] {
        auto p = std::make_shared<Prepared>();
        p->logins = services->logins(host);
        p->address = resolveOnce(host.hostname.toStdString());
        // A host met for the first time: learn its key before any secret is sent.
        if (p->address && probe) p->probed = bb::SshHostKey::probe(*p->address, host.port, kTimeoutSeconds).get();
        return p;
      },
      [this](std::shared_ptr<Prepared> p) { prepared(std::move(p)); });
}

// Decides which host key the SSH start must meet. Without an address the chain ends; with a stored
// key it goes straight on; a failed probe ends it; and a key met for the first time goes to the
// user before any login is tried.
void MoshTerminalController::prepared(std::shared_ptr<Prepared> p) {
  if (!p->address) {
    fail(errorText(bb::ssh_bootstrap_error::connectionFailed{p->address.error()}));
    return;
  }
  if (!p->probed) {
    startServer(std::move(p), host_.hostKeyFingerprint ? std::optional(host_.hostKeyFingerprint->toStdString())
                                                         : std::nullopt);
    return;
  }
  if (!*p->probed) {
    fail(errorText(p->probed->error()));
    return;
  }
  std::shared_ptr<MoshHostServices> services = services_.lock();
  if (!services || closed_) return;
  const QString fingerprint = QString::fromStdString(**p->probed);
  // The open question counts as a step, so closing the window meanwhile does not let workEnded out
  // before the answer has come.
  stepBegins();
  QPointer<MoshTerminalController> self(this);
  // The answer may come after the controller is gone, hence the QPointer. The step ends last,
  // after startServer() has had the chance to begin steps of its own.
  services->confirmHostKey(window_.data(), host_, fingerprint, [self, p, fingerprint](bool trusted) {
    if (!self) return;
    if (trusted) {
      self->startServer(p, fingerprint.toStdString());
    } else {
      self->fail(errorText(bb::ssh_bootstrap_error::hostKeyMismatch{"refused " + fingerprint.toStdString()}));
    }
    self->stepEnds();
  });
}

// Hands tryLogins() three callbacks: one to ask for a passphrase, one to attempt a single login on
// a worker, and one for the final outcome. Each checks that the controller still exists, since
// they can run long after this method has returned.
void MoshTerminalController::startServer(std::shared_ptr<Prepared> p, std::optional<std::string> expectedFingerprint) {
  if (closed_) return;
  // The target names the resolved address, not the host name, so a name with several addresses
  // cannot lead SSH and UDP to different machines. The login "none" just fills the field; each
  // attempt replaces it in its own copy.
  const bb::SshConnectionTarget target{*p->address, host_.port, host_.user.toStdString(), bb::ssh_authentication::none{},
                                       std::move(expectedFingerprint)};
  const std::string serverPath = host_.moshServerPath.isEmpty() ? std::string("mosh-server") : host_.moshServerPath.toStdString();
  QPointer<MoshTerminalController> self(this);
  using Outcome = SshLoginOutcome<bb::MoshConnect>;
  tryLogins<bb::MoshConnect>(
      p->logins.tries,
      [self](const QString& keyName, std::function<void(std::optional<QString>)> answer) {
        std::shared_ptr<MoshHostServices> services = self ? self->services_.lock() : nullptr;
        if (!services || self->closed_) return;  // nobody left to ask: the connection ends here
        self->stepBegins();
        services->askPassphrase(self->window_.data(), keyName, [self, answer](std::optional<QString> passphrase) {
          if (!self) return;
          // An answer given after the window closed is not passed on, which stops further logins,
          // but the step must still end or the controller would stay unfinished.
          if (!self->closed_) answer(std::move(passphrase));
          self->stepEnds();
        });
      },
      [self, target, serverPath](const bb::SshAuthentication& auth, std::function<void(Outcome)> report) {
        if (!self || self->closed_) return;
        bb::SshConnectionTarget withLogin = target;
        withLogin.auth = auth;
        self->offMainThread(
            [withLogin, serverPath] { return bb::SshBootstrap().bootstrap(withLogin, serverPath, kTimeoutSeconds).get(); },
            std::move(report));
      },
      [self, p](Outcome result) {
        // There is no closed_ check here, unlike in the attempts: a server that has started must
        // be dealt with even when the window is gone.
        if (self) self->serverStarted(p, std::move(result));
      });
}

void MoshTerminalController::serverStarted(std::shared_ptr<Prepared> p,
                                           std::expected<bb::MoshConnect, bb::SshBootstrapError> result) {
  if (!result) {
    // The reason why the key file was left out of the logins goes along, so that the message can
    // account for it.
    fail(sshErrorText(result.error(), p->logins.missingKey));
    return;
  }
  if (result->hostKeyFingerprint) {
    const QString met = QString::fromStdString(*result->hostKeyFingerprint);
    // An empty optional differs from every string, so a first contact is stored as well as a
    // changed value; an equal one causes no write. host_ is updated too, even when the services
    // are gone.
    if (host_.hostKeyFingerprint != met) {
      if (auto services = services_.lock()) services->storeHostKey(host_.id, met);
      host_.hostKeyFingerprint = met;
    }
  }
  // Even when the window closed meanwhile: the server runs now, and only a session that
  // tells it the client is leaving ends it.
  auto session = brolvane_core::BrolvaneSession::create(result->sessionKey, brolvane_core::BrolvaneRole::client);
  if (!session) {
    fail(QStringLiteral("Error Domain=Brolvane Code=1 \"Failed to instantiate BrolvaneSession\""));
    return;
  }
  // The session and echo_ take their mode from the same host setting, so both follow one rule
  // about predicting.
  session->setPredictionMode(predictionModeOf(host_.predictionMode));
  QPointer<MoshTerminalController> self(this);
  // The connection is a child of the controller, yet its callbacks still go through a QPointer and
  // terminal(), because the view can go before either of them.
  auto* connection = new MoshConnection(
      session, std::make_unique<brolvane_core::MoshUdpTransport>(*p->address, result->udpPort),
      [self](const std::vector<uint8_t>& bytes) {
        if (self && self->terminal())
          self->terminal()->feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      },
      [self] {
        if (self && !self->closed_) self->showStatus(L("Mosh 会话已结束"));
      },
      [self](const QString& message) {
        if (self && !self->closed_) self->fail(message);
      },
      this);
  connection->setPredictionHandlers(
      [self](const brolvane_core::BrolvanePrediction& prediction) {
        if (self) self->echoTyped(prediction);
      },
      [self](const std::vector<uint64_t>& acks) {
        if (self) self->echoServerUpdate(acks);
      });
  // Covers the time until the transport reports back. connection_ stays null until then, so keys
  // and size changes are not sent to a transport that is not ready.
  stepBegins();
  connection->startTransport([self, connection](std::optional<QString> error) {
    if (!self) return;
    if (error) {
      self->fail(*error);
      // Deleted later and not at once, because this callback is being run on behalf of the
      // connection itself.
      connection->deleteLater();
    } else if (self->closed_) {
      // Ready after the window closed: nobody uses it, but the server must hear so.
      self->endConnection(connection);
    } else {
      self->connection_ = connection;
      if (self->statusLabel_) self->statusLabel_->hide();
      // Size changes made while connecting were not sent, so the view's present size is pushed
      // once now.
      if (self->terminal()) connection->pushResize(self->terminal()->cols(), self->terminal()->rows());
      if (self->echoTimer_ == nullptr) {
        self->echoTimer_ = new QTimer(self.data());
        // Without this tick a prediction would stay on the screen for as long as the server sends
        // nothing, since the other calls to expire() come with server output. At 250 ms an overdue
        // guess is removed at most about a quarter of a second late.
        QObject::connect(self->echoTimer_, &QTimer::timeout, self.data(), [c = self.data()] {
          c->echo_.expire(PredictedEcho::Clock::now());
          c->showEcho();
        });
        self->echoTimer_->start(250);
      }
    }
    self->stepEnds();
  });
}

// The handler is connected before close() is called, so an end reported at once is not missed. On
// a closed window with no other step the count goes 0, 1, 0, and the last change emits workEnded.
void MoshTerminalController::endConnection(MoshConnection* connection) {
  stepBegins();
  connect(connection, &MoshConnection::ended, this, [this, connection] {
    connection->deleteLater();
    stepEnds();
  });
  connection->close();
}

// Runs its body once, however many close events arrive. With a live connection the end is reported
// through endConnection(); with steps still pending stepEnds() reports it; with neither it is
// reported here.
void MoshTerminalController::windowWillClose() {
  if (closed_) return;
  closed_ = true;
  if (echoTimer_ != nullptr) echoTimer_->stop();
  if (connection_ != nullptr) {
    MoshConnection* connection = connection_;
    // Cleared before the connection is closed, so that sizeChanged() and send() stop using it and
    // the destructor does not close it a second time.
    connection_ = nullptr;
    endConnection(connection);
    return;  // the work ends with the connection
  }
  if (finished()) emit workEnded();
}

// ---- the local echo ---------------------------------------------------------------------------

void MoshTerminalController::echoTyped(const brolvane_core::BrolvanePrediction& prediction) {
  TerminalView* view = terminal();
  if (view == nullptr || closed_) return;
  view->processPendingOutput();  // the echo starts where the server's screen has the cursor
  echo_.typed(view->terminal(), prediction.stateNum,
              std::string_view(reinterpret_cast<const char*>(prediction.text.data()), prediction.text.size()),
              prediction.complete, PredictedEcho::Clock::now());
  showEcho();
}

void MoshTerminalController::echoServerUpdate(const std::vector<uint64_t>& echoAcks) {
  TerminalView* view = terminal();
  if (view == nullptr || closed_) return;
  view->processPendingOutput();  // the acknowledgements speak of the screen with this output
  // Acknowledgements go in before the screen is compared, because screenUpdated() judges just
  // those predictions whose state has been acknowledged.
  for (uint64_t ack : echoAcks) echo_.echoAcknowledged(ack);
  echo_.screenUpdated(view->terminal(), PredictedEcho::Clock::now());
  showEcho();
}

// Replaces the whole overlay each time, so with no predictions left to show the view gets an empty
// list and no cursor.
void MoshTerminalController::showEcho() {
  if (TerminalView* view = terminal()) view->setOverlay(echo_.shownCells(view->terminal()), echo_.shownCursor(view->terminal()));
}

// ---- the view's delegate ----------------------------------------------------------------------

void MoshTerminalController::sizeChanged(TerminalView&, int newCols, int newRows) {
  if (connection_ != nullptr) connection_->pushResize(newCols, newRows);
}

void MoshTerminalController::setTerminalTitle(TerminalView&, const QString& title) {
  // An empty title from the program leaves the present one in place.
  if (!title.isEmpty() && window_) window_->setWindowTitle(title);
}

void MoshTerminalController::send(TerminalView&, std::string_view data) {
  // Keys typed before the connection is ready are dropped.
  if (connection_ != nullptr)
    connection_->send(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void MoshTerminalController::requestOpenLink(TerminalView&, const QString& link, const QString&) {
  const QUrl url(link, QUrl::StrictMode);
  if (url.isValid() && !url.scheme().isEmpty()) desktop_->openUrl(link);
}

void MoshTerminalController::clipboardCopy(TerminalView&, const QByteArray& content) {
  // Stateless decoding treats a sequence cut off at the end as an error too, so broken UTF-8
  // leaves the clipboard as it was.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(content);
  if (utf8.hasError()) return;
  desktop_->setClipboardText(text);
}
