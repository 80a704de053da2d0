#pragma once
// The sheet that creates or edits a saved host: a working copy of the host, handed to
// `onSave` on "保存", the host's SSH password in the keychain, and for key logins the
// private key file the user chooses (its text goes into the keychain under a new key
// id, which the host keeps). Fields it has no control for pass through unchanged.
//
// The keychain is never waited for on the GUI thread (an unlock prompt may take minutes):
// the password is read when the sheet is first shown, with a spinner by the disabled
// field until the answer is in, and "保存" first stores a chosen key (the form disabled,
// the spinner turning), then hands the copy on, writes (or deletes) the password the
// same way, and closes when the keychain has answered.
#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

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
  // The "保存" action: keeps a chosen key file in the keychain (and stays open, saying
  // so, when it cannot), hands the copy on, writes or deletes the password, closes.
  void save();
  // The keychain is being read or written.
  bool busy() const { return loading_ || saving_; }
  QWidget* spinner() const;

  // Where "选择私钥文件…" gets a file from: a path, or none when cancelled. The default
  // is the desktop's open panel in ~/.ssh.
  using KeyFilePicker = std::function<std::optional<QString>(QWidget* parent)>;
  void setKeyFilePicker(KeyFilePicker picker) { picker_ = std::move(picker); }
  // Reads the key file at `path` for the host (kept in the keychain on save); false, with
  // the reason shown, when it is not a private key.
  bool chooseKeyFile(const QString& path);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void loadPassword();
  void finishSave();
  QString keyFileText() const;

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
  QWidget* keyBlock_ = nullptr;
  QLabel* keyFile_ = nullptr;
  QLabel* keyError_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QWidget* form_ = nullptr;
  QWidget* cancelButton_ = nullptr;
  QWidget* spinner_ = nullptr;

  struct ChosenKey {
    QString text;
    QString name;
  };
  std::optional<ChosenKey> chosenKey_;
  KeyFilePicker picker_;
};

// Whether `text`, with spaces (Unicode Zs) and tabs removed from both ends, is empty.
bool blankOfSpacesAndTabs(const QString& text);
