#pragma once
// Termination signals as Qt signals: the handlers only write the signal number into a
// pipe, and the main thread reads it from there. One instance per process; the previous
// handlers come back when it goes.
#include <QObject>
#include <initializer_list>
#include <vector>

#include <signal.h>

class QSocketNotifier;

class UnixSignalPipe : public QObject {
  Q_OBJECT
 public:
  explicit UnixSignalPipe(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
  ~UnixSignalPipe() override;
  // Whether the pipe and every handler were installed.
  bool ok() const { return ok_; }

 signals:
  void received(int signalNumber);

 private:
  bool ok_ = false;
  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  std::vector<std::pair<int, struct sigaction>> previous_;
};
