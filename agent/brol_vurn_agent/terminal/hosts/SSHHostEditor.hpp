#pragma once
// The sheet that creates or edits a saved host: a working copy of the host, handed to
// `onSave` on "保存", and the host's SSH password in the keychain. Fields it has no
// control for pass through unchanged.
//
// The keychain is never waited for on the GUI thread (an unlock prompt may take minutes):
// the password is read when the sheet is first shown, with a spinner by the disabled
// field until the answer is in, and "保存" hands the copy on at once, then writes (or
// deletes) the password with the form disabled and the spinner turning, and closes when
// the keychain has answered.
#include <QDialog>

#include <functional>
#include <memory>

#include "BrolvaneSync/SyncRecords.hpp"

class CredentialStore;
class SSHHostStore;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class SSHHostEditor : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460;

  // `credentials` null: no password field, and the keychain is never touched.
  SSHHostEditor(SyncHost host, std::shared_ptr<CredentialStore> credentials, std::function<void(const SyncHost&)> onSave,
                QWidget* parent = nullptr);
  // Opens an editor of `host` over `parent` whose "保存" upserts into `store`; it deletes
  // itself when closed.
  static SSHHostEditor* openOver(QWidget* parent, const SyncHost& host, std::shared_ptr<CredentialStore> credentials,
                                 std::shared_ptr<SSHHostStore> store);

  const SyncHost& host() const { return host_; }
  const QString& password() const;
  bool usesPassword() const;
  // "添加 SSH 主机" while the host name is empty, else "编辑 SSH 主机".
  QString title() const;
  // Whether "保存" is enabled: the host name holds more than spaces and tabs.
  bool canSave() const;
  // The "保存" action: hands the copy on, writes or deletes the password, closes.
  void save();
  // The keychain is being read or written.
  bool busy() const { return loading_ || saving_; }
  QWidget* spinner() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void loadPassword();
  void finishSave();

  SyncHost host_;
  std::shared_ptr<CredentialStore> credentials_;
  std::function<void(const SyncHost&)> onSave_;
  QString password_;
  bool passwordLoaded_ = false;
  bool loading_ = false;
  bool saving_ = false;

  QLabel* title_ = nullptr;
  QLineEdit* port_ = nullptr;
  QWidget* moshRow_ = nullptr;
  QLineEdit* moshPath_ = nullptr;
  QComboBox* auth_ = nullptr;
  QWidget* passwordBlock_ = nullptr;
  QLineEdit* passwordField_ = nullptr;
  QLabel* keyNote_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QWidget* form_ = nullptr;
  QWidget* cancelButton_ = nullptr;
  QWidget* spinner_ = nullptr;
};

// Whether `text`, with spaces (Unicode Zs) and tabs removed from both ends, is empty.
bool blankOfSpacesAndTabs(const QString& text);
