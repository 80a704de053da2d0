#include "terminal/hosts/SSHHostEditor.hpp"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/keychain/SecretStore.hpp"
#include "terminal/hosts/CardWidgets.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "ui/kit/Spinner.hpp"

namespace {

bool spaceOrTab(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QLineEdit* editorField(const QString& placeholder, const QString& name, const QString& value) {
  auto* field = new QLineEdit(value);
  field->setObjectName(name);
  field->setPlaceholderText(placeholder);
  field->setAccessibleName(placeholder);
  return field;
}

QString accountOf(const SyncHost& host) { return QString::fromStdString(host.id().text()); }

}  // namespace

bool blankOfSpacesAndTabs(const QString& text) {
  for (QChar c : text)
    if (!spaceOrTab(c)) return false;
  return true;
}

SSHHostEditor::SSHHostEditor(SyncHost host, std::shared_ptr<CredentialStore> credentials,
                             std::function<void(const SyncHost&)> onSave, QWidget* parent)
    : QDialog(parent), host_(std::move(host)), credentials_(std::move(credentials)), onSave_(std::move(onSave)) {
  setObjectName(QStringLiteral("SSHHostEditor"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  title_ = kitLabel(title(), TextStyle::headline);
  title_->setObjectName(QStringLiteral("title"));
  title_->setContentsMargins(20, 20, 20, 12);
  column->addWidget(title_);

  form_ = new QWidget;
  auto* form = new QFormLayout(form_);
  form->setContentsMargins(20, 0, 20, 0);
  auto* name = editorField(L("名称（可选）"), QStringLiteral("name"), QString::fromStdString(host_.name));
  connect(name, &QLineEdit::textEdited, this, [this](const QString& t) { host_.name = t.toStdString(); });
  form->addRow(name);
  auto* hostname = editorField(L("主机地址"), QStringLiteral("hostname"), QString::fromStdString(host_.hostname));
  connect(hostname, &QLineEdit::textEdited, this, [this](const QString& t) {
    host_.hostname = t.toStdString();
    refresh();
  });
  form->addRow(hostname);
  auto* user = editorField(L("用户名"), QStringLiteral("user"), QString::fromStdString(host_.user));
  connect(user, &QLineEdit::textEdited, this, [this](const QString& t) { host_.user = t.toStdString(); });
  form->addRow(user);
  port_ = editorField(L("端口"), QStringLiteral("port"), QString::number(host_.port));
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& t) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    bool ok = false;
    qint64 value = locale.toLongLong(t.trimmed(), &ok);
    if (ok) host_.port = value;
  });
  form->addRow(port_);

  auto* method = new QComboBox;
  method->setObjectName(QStringLiteral("connectionMethod"));
  method->setAccessibleName(L("连接方式"));
  method->addItem(QStringLiteral("SSH"));
  method->addItem(QStringLiteral("Mosh"));
  method->setCurrentIndex(host_.connectionMethod() == SyncHost::ConnectionMethod::mosh ? 1 : 0);
  connect(method, &QComboBox::activated, this, [this](int i) {
    host_.setConnectionMethod(i == 1 ? SyncHost::ConnectionMethod::mosh : SyncHost::ConnectionMethod::ssh);
    refresh();
  });
  form->addRow(L("连接方式"), method);
  moshPath_ = editorField(L("mosh-server 路径（可选）"), QStringLiteral("moshServerPath"),
                          QString::fromStdString(host_.moshServerPath.value_or(std::string())));
  connect(moshPath_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (t.isEmpty()) host_.moshServerPath.reset();
    else host_.moshServerPath = t.toStdString();
  });
  moshRow_ = moshPath_;
  form->addRow(moshPath_);

  auth_ = new QComboBox;
  auth_->setObjectName(QStringLiteral("authMethod"));
  auth_->setAccessibleName(L("认证方式"));
  auth_->addItem(L("密码"));
  auth_->addItem(L("密钥"));
  auth_->addItem(L("键盘交互 / 2FA"));
  auth_->addItem(L("免密"));
  auth_->setCurrentIndex(static_cast<int>(host_.authMethod()));
  connect(auth_, &QComboBox::activated, this, [this](int i) {
    host_.setAuthMethod(static_cast<SyncHost::AuthMethod>(i));
    refresh();
  });
  form->addRow(L("认证方式"), auth_);

  passwordBlock_ = new QWidget;
  auto* pwColumn = new QVBoxLayout(passwordBlock_);
  pwColumn->setContentsMargins(0, 0, 0, 0);
  passwordField_ = editorField(L("密码"), QStringLiteral("password"), QString());
  passwordField_->setEchoMode(QLineEdit::Password);
  connect(passwordField_, &QLineEdit::textEdited, this, [this](const QString& t) { password_ = t; });
  pwColumn->addWidget(passwordField_);
  auto* pwNote = kitLabel(L("密码保存在本机钥匙串（不随云同步）。"), TextStyle::caption, TextTone::secondary);
  pwNote->setObjectName(QStringLiteral("passwordNote"));
  pwColumn->addWidget(pwNote);
  form->addRow(passwordBlock_);
  keyNote_ = kitLabel(L("密钥认证：使用本机保存的私钥。"), TextStyle::caption, TextTone::secondary);
  keyNote_->setObjectName(QStringLiteral("keyNote"));
  form->addRow(keyNote_);
  keyBlock_ = new QWidget;
  auto* keyColumn = new QVBoxLayout(keyBlock_);
  keyColumn->setContentsMargins(0, 0, 0, 0);
  auto* keyRow = new QHBoxLayout;
  keyFile_ = kitLabel(QString(), TextStyle::caption);
  keyFile_->setObjectName(QStringLiteral("keyFile"));
  keyFile_->setTextFormat(Qt::PlainText);
  keyFile_->setWordWrap(true);
  keyRow->addWidget(keyFile_, 1);
  auto* choose = new QPushButton(L("选择私钥文件…"));
  choose->setObjectName(QStringLiteral("chooseKeyFile"));
  choose->setAccessibleName(choose->text());
  choose->setAutoDefault(false);
  connect(choose, &QPushButton::clicked, this, [this] {
    const auto path = picker_ ? picker_(this)
                              : [this]() -> std::optional<QString> {
                                  const QString p = QFileDialog::getOpenFileName(
                                      this, L("选择私钥文件…"), QDir::home().filePath(QStringLiteral(".ssh")));
                                  if (p.isEmpty()) return std::nullopt;
                                  return p;
                                }();
    if (path) chooseKeyFile(*path);
  });
  keyRow->addWidget(choose);
  keyColumn->addLayout(keyRow);
  keyError_ = kitLabel(QString(), TextStyle::caption, TextTone::secondary);
  keyError_->setObjectName(QStringLiteral("keyError"));
  keyError_->hide();
  keyColumn->addWidget(keyError_);
  form->addRow(keyBlock_);
  column->addWidget(form_);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(20, 20, 20, 20);
  // Turns while the keychain is read or written.
  auto* spinner = new Spinner(16);
  spinner->setObjectName(QStringLiteral("keychainBusy"));
  spinner->hide();
  spinner_ = spinner;
  buttons->addWidget(spinner);
  saveButton_ = addSheetButtons(buttons, this, [this] { save(); });
  cancelButton_ = findChild<QPushButton*>(QStringLiteral("cancel"));
  column->addLayout(buttons);
  refresh();
  followLanguageChanges(this, [this] { refresh(); });
}

QWidget* SSHHostEditor::spinner() const { return spinner_; }

const QString& SSHHostEditor::password() const { return password_; }

bool SSHHostEditor::usesPassword() const {
  auto m = host_.authMethod();
  return m == SyncHost::AuthMethod::password || m == SyncHost::AuthMethod::keyboardInteractive;
}

QString SSHHostEditor::title() const {
  return host_.hostname.empty() ? L("添加 SSH 主机") : L("编辑 SSH 主机");
}

bool SSHHostEditor::canSave() const { return !blankOfSpacesAndTabs(QString::fromStdString(host_.hostname)); }

void SSHHostEditor::refresh() {
  title_->setText(title());
  title_->setAccessibleName(title_->text());
  setWindowTitle(title());
  moshRow_->setVisible(host_.connectionMethod() == SyncHost::ConnectionMethod::mosh);
  const bool showPassword = credentials_ && usesPassword();
  passwordBlock_->setVisible(showPassword);
  keyNote_->setVisible(!showPassword && host_.authMethod() == SyncHost::AuthMethod::key);
  passwordField_->setEnabled(!loading_);
  form_->setEnabled(!saving_);
  if (cancelButton_) cancelButton_->setEnabled(!saving_);
  spinner_->setVisible(busy());
  keyBlock_->setVisible(credentials_ && keyNote_->isVisibleTo(this));
  keyFile_->setText(keyFileText());
  keyFile_->setAccessibleName(keyFile_->text());
  saveButton_->setEnabled(canSave() && !saving_);
}

void SSHHostEditor::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  loadPassword();
}

void SSHHostEditor::loadPassword() {
  if (!credentials_ || passwordLoaded_ || loading_) return;
  loading_ = true;
  refresh();
  credentials_->secrets()->getLater(QString::fromLatin1(keychain_service::kHostPassword), accountOf(host_), this,
                                    [this](std::optional<QString> stored) {
                                      loading_ = false;
                                      passwordLoaded_ = true;
                                      password_ = stored.value_or(QString());
                                      passwordField_->setText(password_);
                                      refresh();
                                    });
}

QString SSHHostEditor::keyFileText() const {
  if (chosenKey_) return chosenKey_->name;
  if (host_.keyFileID) {
    if (credentials_)
      if (auto name = credentials_->keys().name(*host_.keyFileID)) return *name;
    // Key files stay on the computer they were chosen on; a synced host names one that
    // this computer does not have.
    return L("此主机的私钥文件是在另一台电脑上选择的，本机没有这个私钥：请选择本机的私钥文件。");
  }
  return L("未选择私钥文件：将依次尝试 ssh-agent 和 ~/.ssh 中的默认私钥。");
}

bool SSHHostEditor::chooseKeyFile(const QString& path) {
  QFile file(path);
  QByteArray text;
  // A private key file is a few KiB; the cap keeps an unfortunate choice out of memory.
  if (file.open(QIODevice::ReadOnly) && file.size() <= 64 * 1024) text = file.readAll();
  const bool isKey = text.contains("-----BEGIN ") && text.contains(" PRIVATE KEY-----");
  keyError_->setText(isKey ? QString() : L("所选文件不是私钥。"));
  keyError_->setVisible(!isKey);
  if (!isKey) return false;
  chosenKey_ = ChosenKey{QString::fromUtf8(text), QFileInfo(path).fileName()};
  refresh();
  return true;
}

void SSHHostEditor::save() {
  if (!canSave() || saving_) return;
  if (credentials_ && chosenKey_ && host_.authMethod() == SyncHost::AuthMethod::key) {
    // The key's text lives in this computer's keychain only, under the host's key
    // reference. A host that has one keeps it: the synced record stays as it is, and each
    // computer keeps its own key under that reference (a new reference would replace the
    // other computers' choice at their next sync). A host without one gets a new one. The
    // sheet stays open, saying so, when the keychain refuses the key.
    const SyncUuid id = host_.keyFileID.value_or(SyncUuid::random());
    saving_ = true;
    refresh();
    credentials_->secrets()->setLater(chosenKey_->text, QString::fromLatin1(keychain_service::kKeyFile),
                                      QString::fromStdString(id.text()), this, [this, id](bool stored) {
                                        saving_ = false;
                                        if (!stored) {
                                          keyError_->setText(L("无法把私钥保存到钥匙串。"));
                                          keyError_->show();
                                          refresh();
                                          return;
                                        }
                                        credentials_->keys().add({id, chosenKey_->name});
                                        host_.keyFileID = id;
                                        chosenKey_.reset();
                                        save();
                                      });
    return;
  }
  if (onSave_) onSave_(host_);
  // A password that was never read could not be edited: the keychain item stays as it is.
  if (credentials_ && usesPassword() && passwordLoaded_) {
    saving_ = true;
    refresh();
    const QString service = QString::fromLatin1(keychain_service::kHostPassword);
    if (!password_.isEmpty())
      credentials_->secrets()->setLater(password_, service, accountOf(host_), this, [this](bool) { finishSave(); });
    else
      credentials_->secrets()->removeLater(service, accountOf(host_), this, [this] { finishSave(); });
    return;
  }
  accept();
}

void SSHHostEditor::finishSave() {
  saving_ = false;
  refresh();
  accept();
}

SSHHostEditor* SSHHostEditor::openOver(QWidget* parent, const SyncHost& host, std::shared_ptr<CredentialStore> credentials,
                                       std::shared_ptr<SSHHostStore> store) {
  auto* editor = new SSHHostEditor(host, std::move(credentials), [store](const SyncHost& h) { store->upsert(h); }, parent);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  editor->open();
  return editor;
}
