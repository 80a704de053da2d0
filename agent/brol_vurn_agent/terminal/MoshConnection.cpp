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
  resolveStart(std::nullopt);
  if (!closed_) startPump();
}

void MoshConnection::transportFailed(std::error_code error) {
  if (!resolved_) {
    startFailed_ = true;
    resolveStart(errorText(error));
    return;
  }
  if (startFailed_) return;
  if (onFailed_) onFailed_(errorText(error));
}

void MoshConnection::startTimedOut() {
  if (resolved_) return;
  startFailed_ = true;
  resolveStart(QStringLiteral("timeout"));
  transport_->cancel();
}

void MoshConnection::startPump() {
  if (pumpTimer_ != nullptr) return;
  pumpTimer_ = new QTimer(this);
  connect(pumpTimer_, &QTimer::timeout, this, &MoshConnection::pump);
  pumpTimer_->start(kPumpInterval);
  pump();
}

void MoshConnection::pump() {
  if (closed_) return;
  sendOutgoing();
  drainPredictionOverlay();
}

void MoshConnection::sendOutgoing() {
  session_->flushOutgoing();
  while (auto datagram = session_->takeNextOutgoing()) transport_->send(*datagram);
}

void MoshConnection::handleIncoming(const std::vector<uint8_t>& datagram) {
  auto accepted = session_->ingest(datagram);
  if (!accepted && !std::holds_alternative<brolvane_core::brolvane_error::replayStale>(accepted.error())) {
    if (onFailed_) onFailed_(QStringLiteral("ingest: ") + brolvaneErrorText(accepted.error()));
    return;
  }
  const std::vector<uint8_t> output = session_->drainHostBytes();
  if (!output.empty() && onOutput_) onOutput_(output);
  (void)session_->drainEchoAcks();
  drainSessionRequests();
  drainPredictionOverlay();
}

void MoshConnection::drainSessionRequests() {
  // Close and suspend both mean the session is over for this window.
  for (auto request : session_->drainSessionRequests()) {
    (void)request;
    if (onClosed_) onClosed_();
  }
}

void MoshConnection::send(std::span<const uint8_t> bytes) {
  session_->push(bytes);
  drainSessionRequests();
  sendOutgoing();
  drainPredictionOverlay();
}

void MoshConnection::pushResize(int32_t cols, int32_t rows) { session_->pushResize(cols, rows); }

void MoshConnection::drainPredictionOverlay() {
  while (auto chunk = session_->takePredictionOverlay()) {
    if (onOutput_) onOutput_(*chunk);
  }
}

void MoshConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (pumpTimer_ != nullptr) {
    pumpTimer_->stop();
    delete pumpTimer_;
    pumpTimer_ = nullptr;
  }
  transport_->cancel();
}
