#pragma once
// The main window's account destination: a segmented switch between the cloud account
// (AccountSettingsView), the saved SSH hosts and the saved scripts. The hosts and scripts
// tabs are the terminal client's own panes; they can be chosen once a terminal client is
// registered.
#include <QWidget>
#include <functional>

class AgentState;
class GlassCard;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class SegmentedControl;
struct SyncHost;

// Sign in or register while signed out; who is signed in, how the last configuration
// sync went, "同步当前配置" and "退出登录" while signed in; below, in both, the UI
// language. Every account request is an
// AgentState operation; its outcome arrives through the state (cloudStatus, cloudBusy,
// cloudLoggedIn) and its configuration sync (lastError, lastSyncedAt).
class AccountSettingsView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 480;
  explicit AccountSettingsView(AgentState& state, QWidget* parent = nullptr);

  QWidget* card() const;
  bool showsSignedIn() const;
  QLineEdit* usernameField() const { return username_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* emailField() const { return email_; }
  SegmentedControl* modePicker() const { return mode_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* syncButton() const { return sync_; }
  QPushButton* signOutButton() const { return signOut_; }
  // The line of the last configuration sync: why it failed, else when it ended.
  QLabel* syncStatusLabel() const { return syncStatus_; }

  // What the submit button does: sign in (mode 0) or register (mode 1), the e-mail only
  // when its field is not empty.
  void submit();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refresh();

  AgentState& state_;
  GlassCard* signInCard_;
  GlassCard* signedInCard_;
  SegmentedControl* mode_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLineEdit* email_;
  QLabel* signInStatus_;
  QPushButton* submit_;
  QLabel* who_;
  QLabel* mail_;
  QWidget* mailRow_;
  QLabel* signedInStatus_;
  QLabel* syncStatus_;
  QPushButton* sync_;
  QPushButton* signOut_;
  bool wasSignedIn_ = false;
};

class AccountPane : public QWidget {
  Q_OBJECT
 public:
  enum class Tab { account, hosts, scripts };
  using HostAction = std::function<void(const SyncHost&)>;

  // `onConnect` opens a terminal for a host (without a script).
  AccountPane(AgentState& state, HostAction onConnect, QWidget* parent = nullptr);

  Tab tab() const { return tab_; }
  void setTab(Tab tab);
  SegmentedControl* tabPicker() const { return picker_; }
  AccountSettingsView* settingsView() const { return settings_; }
  // The tab's content on screen.
  QWidget* content() const;

 private:
  void refreshAvailability();

  AgentState& state_;
  HostAction onConnect_;
  Tab tab_ = Tab::account;
  SegmentedControl* picker_;
  QStackedWidget* stack_;
  AccountSettingsView* settings_;
  QWidget* hosts_ = nullptr;
  QWidget* scripts_ = nullptr;
};
