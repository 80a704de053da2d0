/*
 * Joins a transport that reports from its own thread to a session driven here on the main thread.
 * A ready transport starts the pump, which sends what the session has produced; each received
 * datagram goes into the session first, and its output, acknowledgements, requests and predictions
 * are drained afterwards. The flags resolved_ (the start was answered), closed_ (the owner closed)
 * and ended_ (the transport was cancelled) go from false to true and do not go back, and most
 * steps check them first.
 */
#include "MoshConnection.hpp"

#include <QPointer>
#include <QTimer>

#include <variant>

#include "brolvane_core/brolvane_session.hpp"
#include "brolvane_core/mosh_udp_transport.hpp"

namespace {

QString brolvaneErrorText(const brolvane_core::BrolvaneError& error) {
  using namespace brolvane_core::brolvane_error;
  return std::visit(
      [](const auto& e) -> QString {
        using E = std::decay_t<decltype(e)>;
        // An alternative without a branch of its own ends up in the last one and is named
        // replayStale, so a new error needs a branch here.
        if constexpr (std::is_same_v<E, unknown>) return QStringLiteral("unknown(%1)").arg(e.code);
        else if constexpr (std::is_same_v<E, invalidKey>) return QStringLiteral("invalidKey");
        else if constexpr (std::is_same_v<E, nullPointer>) return QStringLiteral("nullPointer");
        else if constexpr (std::is_same_v<E, openFailed>) return QStringLiteral("openFailed");
        else if constexpr (std::is_same_v<E, reassembleFailed>) return QStringLiteral("reassembleFailed");
        else if constexpr (std::is_same_v<E, decompressFailed>) return QStringLiteral("decompressFailed");
        else if constexpr (std::is_same_v<E, decodeFailed>) return QStringLiteral("decodeFailed");
        else if constexpr (std::is_same_v<E, ingestFailed>) return QStringLiteral("ingestFailed");
        else return QStringLiteral("replayStale");
      },
      error);
}

// Runs `fn` on the main thread, once the connection is still there.
template <class Fn>
void onMainThread(const QPointer<MoshConnection>& target, Fn fn) {
  if (!target) return;
  // Queued even if the caller is already on the main thread, so a handler does not run inside the
  // transport's own call. Qt delivers the calls posted to one object in posting order.
  QMetaObject::invokeMethod(
      target.data(),
      [target, fn = std::move(fn)]() mutable {
        if (target) fn(*target);
      },
      Qt::QueuedConnection);
}

}  // namespace

MoshConnection::MoshConnection(std::shared_ptr<brolvane_core::BrolvaneSession> session,
                               std::unique_ptr<brolvane_core::MoshUdpTransport> transport, OutputFn onOutput,
                               ClosedFn onClosed, FailedFn onFailed, QObject* parent)
    : QObject(parent),
      session_(std::move(session)),
      transport_(std::move(transport)),
      onOutput_(std::move(onOutput)),
      onClosed_(std::move(onClosed)),
      onFailed_(std::move(onFailed)) {}

// The transport goes first, while the object its thread posts to is still whole. This neither
// starts a shutdown nor emits ended(); that is the work of close().
MoshConnection::~MoshConnection() {
  // The transport's destructor stops its thread; nothing it still reports arrives here.
  transport_.reset();
}

QString MoshConnection::errorText(const std::error_code& error) {
  return QString::fromStdString(error.message());
}

void MoshConnection::startTransport(StartedFn started, std::chrono::milliseconds limit) {
  started_ = std::move(started);
  startTimer_ = new QTimer(this);
  startTimer_->setSingleShot(true);
  connect(startTimer_, &QTimer::timeout, this, &MoshConnection::startTimedOut);
  startTimer_->start(limit);

  // The transport reports from its own thread, in order; each report is handled on the
  // main thread in that same order.
  QPointer<MoshConnection> self(this);
  transport_->start([self] { onMainThread(self, [](MoshConnection& c) { c.transportReady(); }); },
                    [self](std::vector<uint8_t> datagram) {
                      onMainThread(self, [d = std::move(datagram)](MoshConnection& c) { c.handleIncoming(d); });
                    },
                    [self](std::error_code error) {
                      onMainThread(self, [error](MoshConnection& c) { c.transportFailed(error); });
                    });
}

void MoshConnection::resolveStart(std::optional<QString> error) {
  // Marked as resolved, and started_ emptied, before the callback runs: a report or timeout that
  // comes later finds the start already answered.
  resolved_ = true;
  if (startTimer_ != nullptr) {
    startTimer_->stop();
    startTimer_->deleteLater();
    startTimer_ = nullptr;
  }
  StartedFn started = std::move(started_);
  started_ = nullptr;
  if (started) started(std::move(error));
}

void MoshConnection::transportReady() {
  // Becoming ready again later changes nothing.
  if (resolved_) return;
  // Pumping before the owner hears of it: an owner that closes at once still ends the
  // session on the server.
  if (!closed_) startPump();
  resolveStart(std::nullopt);
}

// The same error has four outcomes: before the start is resolved it is the start's answer, after a
// failed start it is ignored, while closing it ends the wait, and otherwise it goes to onFailed_.
// That last case does not close the connection; the owner still has to.
void MoshConnection::transportFailed(std::error_code error) {
  if (!resolved_) {
    startFailed_ = true;
    resolveStart(errorText(error));
    return;
  }
  if (startFailed_) return;
  if (closed_) {
    finishClose();  // no way left to tell the server
    return;
  }
  if (onFailed_) onFailed_(errorText(error));
}

void MoshConnection::startTimedOut() {
  if (resolved_) return;
  // Set before the transport is cancelled, so an error caused by the cancel is not reported as a
  // second failure.
  startFailed_ = true;
  resolveStart(QStringLiteral("timeout"));
  transport_->cancel();
}

// A non-null pumpTimer_ also records that the connection got going: running() and close() both
// rely on it. The first pump runs at once instead of one interval later.
void MoshConnection::startPump() {
  if (pumpTimer_ != nullptr) return;
  pumpTimer_ = new QTimer(this);
  connect(pumpTimer_, &QTimer::timeout, this, &MoshConnection::pump);
  pumpTimer_->start(kPumpInterval);
  pump();
}

void MoshConnection::pump() {
  if (ended_) return;
  sendOutgoing();  // while closing: the shutdown state, again
  drainPredictions();
}

void MoshConnection::sendOutgoing() {
  session_->flushOutgoing();
  while (auto datagram = session_->takeNextOutgoing()) transport_->send(*datagram);
}

void MoshConnection::handleIncoming(const std::vector<uint8_t>& datagram) {
  if (ended_) return;
  // Ingested even while closing, because the session learns of the server's acknowledgement this
  // way; output that arrives then is not shown.
  auto accepted = session_->ingest(datagram);
  if (closed_) {
    if (session_->shutdownAcknowledged()) {
      serverAcknowledgedEnd_ = true;
      finishClose();
    }
    return;
  }
  // A stale datagram, such as a duplicate that UDP delivered twice, is no failure and carries on
  // to the drains below. Any other error skips them, but the connection keeps running.
  if (!accepted && !std::holds_alternative<brolvane_core::brolvane_error::replayStale>(accepted.error())) {
    if (onFailed_) onFailed_(QStringLiteral("ingest: ") + brolvaneErrorText(accepted.error()));
    return;
  }
  const std::vector<uint8_t> output = session_->drainHostBytes();
  if (!output.empty() && onOutput_) onOutput_(output);
  const std::vector<uint64_t> acks = session_->drainEchoAcks();
  if (onServerUpdate_) onServerUpdate_(acks);
  drainSessionRequests();
  drainPredictions();
}

// Passes the request on without closing anything: closed_ stays false until the owner calls
// close().
void MoshConnection::drainSessionRequests() {
  // Close and suspend both mean the session is over for this window.
  for (auto request : session_->drainSessionRequests()) {
    (void)request;
    if (onClosed_) onClosed_();
  }
}

void MoshConnection::setPredictionHandlers(PredictionFn onPrediction, ServerUpdateFn onServerUpdate) {
  onPrediction_ = std::move(onPrediction);
  onServerUpdate_ = std::move(onServerUpdate);
}

void MoshConnection::send(std::span<const uint8_t> bytes) {
  if (closed_) return;
  session_->push(bytes);
  // Drained here too, so a request raised by these bytes does not wait for the next datagram.
  drainSessionRequests();
  sendOutgoing();
  drainPredictions();
}

void MoshConnection::pushResize(int32_t cols, int32_t rows) {
  if (!closed_) session_->pushResize(cols, rows);
}

void MoshConnection::drainPredictions() {
  // Taken out of the session even with no handler or after closing, so that old predictions do not
  // pile up there.
  while (auto prediction = session_->takePrediction()) {
    if (onPrediction_ && !closed_) onPrediction_(*prediction);
  }
}

void MoshConnection::close() {
  if (closed_) return;
  closed_ = true;
  // Without a pump, ended() is emitted before close() returns, so a listener has to be connected
  // beforehand.
  if (pumpTimer_ == nullptr || ended_) {
    finishClose();  // never ran: the server has not heard of us
    return;
  }
  // The pump stays on and repeats the shutdown state: at 100 ms within a 2000 ms limit, about 20
  // tries. Deleting the connection before ended() cuts these repeats short.
  session_->startShutdown();
  sendOutgoing();  // now: the owner may be gone before the next pump
  shutdownTimer_ = new QTimer(this);
  shutdownTimer_->setSingleShot(true);
  connect(shutdownTimer_, &QTimer::timeout, this, &MoshConnection::finishClose);
  shutdownTimer_->start(kShutdownLimit);
}

void MoshConnection::finishClose() {
  // The acknowledgement, the time limit and a transport error can each lead here; the first one
  // wins, and ended() is emitted once.
  if (ended_) return;
  ended_ = true;
  closed_ = true;
  // This may be running inside shutdownTimer_'s own timeout signal, so the timers are deleted
  // later, not on the spot.
  for (QTimer** timer : {&pumpTimer_, &shutdownTimer_}) {
    if (*timer == nullptr) continue;
    (*timer)->stop();
    (*timer)->deleteLater();
    *timer = nullptr;
  }
  transport_->cancel();
  emit ended();
}
