#pragma once
// One terminal tab: owns a local-process terminal view, starts the program its terminal
// description names in it, follows the child's title and lifetime, and starts the program again on
// request or, for SSH tabs with automatic reconnect on, 1.5 s after it ended.
//
// An SSH tab with a saved key file borrows a copy of the key for each run of OpenSSH: the
// program starts once the keychain has answered (on the keychain thread: the GUI never
// waits for it), and the copy is given back when the run ends or the tab is closed.
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "terminal/TerminalRegistry.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/stores/KeyFileCopies.hpp"
#include "terminal/TerminalSpec.hpp"

class TerminalSettings;

class TerminalSession : public TerminalTab, private LocalProcessTerminalViewDelegate {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kReconnectDelay{1500};

  // Creates the view (800×500 until a layout sizes it), applies the settings, adds
  // Alt+click cursor movement and starts the program. `keys` lends the copies of saved
  // key files (none: OpenSSH runs with its own keys only).
  TerminalSession(TerminalSpec spec, std::shared_ptr<TerminalSettings> settings,
                  std::shared_ptr<KeyFileCopies> keys = nullptr, QObject* parent = nullptr);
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

  // Starts the described program in the view (again), for a saved key file once the
  // keychain has answered. Never after a user close.
  void launch();
  // The key copy the running program was given; null when none.
  const QString* keyCopy() const { return keyCopy_.get(); }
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

  void start(std::shared_ptr<const QString> keyCopy, KeyFileCopies::Problem problem);
  void processEnded();
  void setLive(bool live);

  QUuid id_;
  TerminalSpec spec_;
  std::shared_ptr<TerminalSettings> settings_;
  QString title_;
  bool isLive_ = true;
  QPointer<LocalProcessTerminalView> view_;
  bool userClosed_ = false;
  std::shared_ptr<KeyFileCopies> keys_;
  std::shared_ptr<const QString> keyCopy_;  // lent for the running program
  uint64_t runs_ = 0;                       // counts launches; a late key answer of an earlier one is dropped
};
