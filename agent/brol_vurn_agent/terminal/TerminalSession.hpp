#pragma once
// One terminal tab: owns a local-process terminal view, starts the program its terminal
// description names in it, follows the child's title and lifetime, and starts the program again on
// request or, for SSH tabs with automatic reconnect on, 1.5 s after it ended.
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

#include "host/TerminalRegistry.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/TerminalSpec.hpp"

class TerminalSettings;

class TerminalSession : public TerminalTab, private LocalProcessTerminalViewDelegate {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kReconnectDelay{1500};

  // Creates the view (800×500 until a layout sizes it), applies the settings, adds
  // Alt+click cursor movement and starts the program.
  TerminalSession(TerminalSpec spec, std::shared_ptr<TerminalSettings> settings, QObject* parent = nullptr);
  // Deletes the view (wherever it is shown), which ends a child that still runs.
  ~TerminalSession() override;

  QUuid id() const override { return id_; }
  const TerminalSpec& spec() const override { return spec_; }
  const std::shared_ptr<TerminalSettings>& settings() const { return settings_; }
  QString title() const override { return title_; }
  // True while a child process is believed to run.
  bool isLive() const override { return isLive_; }
  bool userClosed() const override { return userClosed_; }
  // Owned by the session for its whole life; containers only show it.
  LocalProcessTerminalView* view() const { return view_.data(); }

  // Starts the described program in the view (again). Never after a user close.
  void launch();
  // The user closed the tab: the child is terminated, its end reports nothing, and the
  // session never starts a program again. Harmless when repeated.
  void close();
  void markClosedByUser() override { close(); }
  // Opens the view's find bar.
  void showFind();

 signals:
  // (changed(), inherited: the title or the liveness changed.)
  // A program was started (also by the automatic reconnect).
  void launched();

 private:
  // LocalProcessTerminalViewDelegate
  void setTerminalTitle(LocalProcessTerminalView& source, const QString& title) override;
  void processTerminated(LocalProcessTerminalView& source, std::optional<int> exitCode) override;

  void processEnded();
  void setLive(bool live);

  QUuid id_;
  TerminalSpec spec_;
  std::shared_ptr<TerminalSettings> settings_;
  QString title_;
  bool isLive_ = true;
  QPointer<LocalProcessTerminalView> view_;
  bool userClosed_ = false;
};
