#pragma once
// Drives one mosh client session: received datagrams go in, what the session produces
// goes out, and a 100 ms pump lets the session send on its own (it has no clock of its
// own). Reports to its owner through three callbacks, all on the main thread, and hands
// the predictions of typed keys and the server's echo acknowledgements to whoever shows
// the local echo.
//
// Closing ends the session on the server too: the client's shutdown state goes out with
// every pump until the server acknowledges it (the server then ends the remote shell),
// or until kShutdownLimit has passed.
//
// Main thread only; the transport's callbacks come from its receive thread and are
// carried over to the main thread, where nothing reaches a connection that is gone.
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

class QTimer;

namespace brolvane_core {
class BrolvaneSession;
class MoshUdpTransport;
struct BrolvanePrediction;
}  // namespace brolvane_core

class MoshConnection : public QObject {
  Q_OBJECT

 public:
  using OutputFn = std::function<void(const std::vector<uint8_t>&)>;
  using ClosedFn = std::function<void()>;
  using FailedFn = std::function<void(const QString&)>;
  // How the start ended: nothing when the transport is ready, else the error's text.
  using StartedFn = std::function<void(std::optional<QString>)>;
  // The prediction of a block of keys just sent.
  using PredictionFn = std::function<void(const brolvane_core::BrolvanePrediction&)>;
  // A datagram of the server was taken: its output went to onOutput before, these are
  // the echo acknowledgements it carried (possibly none).
  using ServerUpdateFn = std::function<void(const std::vector<uint64_t>& echoAcks)>;

  static constexpr std::chrono::milliseconds kPumpInterval{100};
  static constexpr std::chrono::milliseconds kStartLimit{30000};
  static constexpr std::chrono::milliseconds kShutdownLimit{2000};

  // onOutput: screen output and prediction overlay for the terminal; onClosed: the
  // session asked to close or suspend (once per request); onFailed: a datagram was
  // rejected, or the transport failed after the start.
  MoshConnection(std::shared_ptr<brolvane_core::BrolvaneSession> session,
                 std::unique_ptr<brolvane_core::MoshUdpTransport> transport, OutputFn onOutput, ClosedFn onClosed,
                 FailedFn onFailed, QObject* parent = nullptr);
  ~MoshConnection() override;

  // Starts the transport; `started` runs once, when it is ready (the pump starts then),
  // when it failed first, or with "timeout" when it was neither after `limit` (the
  // transport is then cancelled). A connection that failed to start reports nothing
  // more. Call once.
  void startTransport(StartedFn started, std::chrono::milliseconds limit = kStartLimit);
  // Where predictions and echo acknowledgements go; without them they are dropped.
  void setPredictionHandlers(PredictionFn onPrediction, ServerUpdateFn onServerUpdate);
  // User input (keys, pastes, mouse reports): into the session, and out at once.
  void send(std::span<const uint8_t> bytes);
  // A new terminal size (columns, rows); it leaves with the next pump cycle.
  void pushResize(int32_t cols, int32_t rows);
  // Ends the connection: a running one tells the server the client is leaving and
  // cancels the transport once the server acknowledged it or after kShutdownLimit; any
  // other is cancelled at once. Nothing is reported to the callbacks any more; ended()
  // is emitted once the transport is cancelled. Harmless when repeated.
  void close();

  bool running() const { return pumpTimer_ != nullptr && !closed_; }
  bool closed() const { return closed_; }
  // The transport is cancelled (after close()).
  bool isEnded() const { return ended_; }
  // close() ended the session on the server (its shutdown was acknowledged).
  bool serverAcknowledgedEnd() const { return serverAcknowledgedEnd_; }

  // Text forms of the errors it reports.
  static QString errorText(const std::error_code& error);

 signals:
  void ended();

 private:
  void transportReady();
  void transportFailed(std::error_code error);
  void startTimedOut();
  void resolveStart(std::optional<QString> error);
  void startPump();
  void pump();
  void handleIncoming(const std::vector<uint8_t>& datagram);
  void drainSessionRequests();
  void sendOutgoing();
  void drainPredictions();
  void finishClose();

  std::shared_ptr<brolvane_core::BrolvaneSession> session_;
  std::unique_ptr<brolvane_core::MoshUdpTransport> transport_;
  OutputFn onOutput_;
  ClosedFn onClosed_;
  FailedFn onFailed_;
  PredictionFn onPrediction_;
  ServerUpdateFn onServerUpdate_;
  QTimer* pumpTimer_ = nullptr;  // child, once running
  QTimer* shutdownTimer_ = nullptr;  // child, while the server is told the client leaves
  QTimer* startTimer_ = nullptr;  // child, while starting
  StartedFn started_;
  bool resolved_ = false;
  bool startFailed_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool serverAcknowledgedEnd_ = false;
};
