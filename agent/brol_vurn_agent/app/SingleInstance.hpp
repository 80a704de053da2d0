#pragma once
// One interactive instance per user. The first instance listens on a local socket in the
// user's runtime folder ($XDG_RUNTIME_DIR); a later start finds it there, asks it to
// show its main window and ends. A lock file around the check makes two starts at the
// same moment agree on one first instance; a socket left behind by a crashed instance
// is replaced.
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    primary,    // this process is the instance: it listens now
    activated,  // another instance runs and has been asked to show itself
    failed,     // neither (see error())
  };

  // The runtime folder of the user ($XDG_RUNTIME_DIR, else Qt's per-user fallback).
  static QString standardFolder();

  explicit SingleInstance(QString folder = standardFolder(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Claims the instance or activates the running one. `wait` bounds each step (the lock,
  // the other instance's answer). Blocks; call before the application's windows exist.
  Outcome claim(std::chrono::milliseconds wait = std::chrono::seconds(3));
  const QString& error() const { return error_; }
  QString socketPath() const;

 signals:
  // A later start asked this instance to show itself.
  void activationRequested();

 private:
  void serve();

  QString folder_;
  QString error_;
  QLocalServer* server_ = nullptr;
};
