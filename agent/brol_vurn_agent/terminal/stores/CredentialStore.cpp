#include "terminal/stores/CredentialStore.hpp"

#include <QDir>
#include <QFile>
#include <QVariant>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "brolvane/common/encoding.hpp"

#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"

namespace ssh_auth = brolvane_bootstrap::ssh_authentication;

std::optional<std::vector<MacKeyFile>> KeyStore::decode(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<MacKeyFile> out;
  for (const auto& o : doc) {
    if (!o.is_object() || !o.contains("id") || !o["id"].is_string() || !o.contains("name") || !o["name"].is_string())
      return std::nullopt;
    auto id = SyncUuid::parse(o["id"].get<std::string>());
    if (!id) return std::nullopt;
    out.push_back({*id, QString::fromStdString(o["name"].get<std::string>())});
  }
  return out;
}

KeyStore::KeyStore(UserDefaults& defaults) : defaults_(defaults) {
  QVariant value = defaults.object(QString::fromLatin1(kStoreKey));
  if (!value.isValid()) return;
  unreadable_ = true;
  if (value.typeId() != QMetaType::QByteArray) return;
  if (auto list = decode(value.toByteArray().toStdString())) {
    keys_ = std::move(*list);
    unreadable_ = false;
  }
}

std::vector<MacKeyFile> KeyStore::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::optional<QString> KeyStore::name(const SyncUuid& id) const {
  std::lock_guard lock(mutex_);
  for (const MacKeyFile& k : keys_)
    if (k.id == id) return k.name;
  return std::nullopt;
}

void KeyStore::add(const MacKeyFile& key) {
  std::lock_guard lock(mutex_);
  auto listed = std::find_if(keys_.begin(), keys_.end(), [&](const MacKeyFile& k) { return k.id == key.id; });
  if (listed != keys_.end()) listed->name = key.name;
  else keys_.push_back(key);
  if (unreadable_) return;
  nlohmann::json list = nlohmann::json::array();
  for (const MacKeyFile& k : keys_) list.push_back({{"id", k.id.text()}, {"name", k.name.toStdString()}});
  defaults_.set(QString::fromLatin1(kStoreKey), QByteArray::fromStdString(list.dump()));
}

CredentialStore::CredentialStore(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SecretStore> secrets)
    : defaults_(std::move(defaults)), keys_(*defaults_), secrets_(std::move(secrets)) {}

UserSshSetup UserSshSetup::fromEnvironment() {
  UserSshSetup s;
  s.sshFolder = QDir::home().filePath(QStringLiteral(".ssh"));
  s.agentSocket = qEnvironmentVariable("SSH_AUTH_SOCK");
  return s;
}

bool privateKeyIsEncrypted(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const size_t begin = text.find(kBegin);
  const size_t end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return false;
  std::string body;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  const auto blob = brolvane::common::base64_decode(body);
  // "openssh-key-v1\0", then the cipher's name as a string: "none" when not encrypted.
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!blob || blob->size() < kMagic.size() + 4 ||
      std::string_view(reinterpret_cast<const char*>(blob->data()), kMagic.size()) != kMagic)
    return false;
  const uint8_t* p = blob->data() + kMagic.size();
  const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  if (len > blob->size() - kMagic.size() - 4) return false;
  return std::string_view(reinterpret_cast<const char*>(p + 4), len) != "none";
}

namespace {

// A private key's login; asking for the passphrase when it is encrypted and none is known.
SshLogin keyLogin(std::string text, std::optional<std::string> passphrase, const QString& name) {
  SshLogin login;
  if (!passphrase && privateKeyIsEncrypted(text)) login.asksPassphraseFor = name;
  login.auth = brolvane_bootstrap::ssh_authentication::privateKey{std::move(text), std::move(passphrase)};
  return login;
}

// The text of a small file (a key file is a few KiB), or none.
std::optional<std::string> smallFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() > 64 * 1024) return std::nullopt;
  return f.readAll().toStdString();
}

}  // namespace

SshLogins CredentialStore::logins(const SyncHost& host, const UserSshSetup& setup) const {
  if (host.authMethodRaw() != "key") return {{SshLogin{authentication(host), std::nullopt}}};
  bool unreadable = false;
  if (auto key = savedKey(host, unreadable)) {
    // The key file chosen for the host, by its name.
    const QString name = keys_.name(*host.keyFileID).value_or(QStringLiteral("SSH key"));
    return {{keyLogin(std::move(key->material), std::move(key->passphrase), name)}};
  }
  SshLogins out;
  if (keyChosenElsewhere(host)) out.missingKey = MissingKey::chosenElsewhere;
  else if (unreadable) out.missingKey = MissingKey::keychainUnreadable;
  if (!setup.agentSocket.isEmpty()) out.tries.push_back({ssh_auth::agent{}, std::nullopt});
  for (const char* file : {"id_rsa", "id_ecdsa", "id_ed25519"}) {
    const QString path = QDir(setup.sshFolder).filePath(QLatin1String(file));
    if (auto text = smallFile(path)) out.tries.push_back(keyLogin(std::move(*text), std::nullopt, path));
  }
  if (out.tries.empty()) out.tries.push_back({ssh_auth::none{}, std::nullopt});
  return out;
}

std::optional<ssh_auth::privateKey> CredentialStore::savedKey(const SyncHost& host, bool& unreadable) const {
  if (!host.keyFileID) return std::nullopt;
  const QString account = QString::fromStdString(host.keyFileID->text());
  const SecretRead material = secrets_->read(QString::fromLatin1(keychain_service::kKeyFile), account);
  unreadable = material.unreadable;
  if (!material.value) return std::nullopt;
  auto passphrase = secrets_->get(QString::fromLatin1(keychain_service::kKeyFilePassphrase), account);
  std::optional<std::string> phrase;
  if (passphrase) phrase = passphrase->toStdString();
  return ssh_auth::privateKey{material.value->toStdString(), phrase};
}

brolvane_bootstrap::SshAuthentication CredentialStore::authentication(const SyncHost& host) const {
  const std::string& method = host.authMethodRaw();
  if (method == "none") return ssh_auth::none{};
  if (method == "key") {
    bool unreadable = false;
    if (auto key = savedKey(host, unreadable)) return std::move(*key);
    return ssh_auth::none{};
  }
  auto password = secrets_->get(QString::fromLatin1(keychain_service::kHostPassword),
                                QString::fromStdString(host.id().text()));
  return ssh_auth::password{password ? password->toStdString() : std::string()};
}

bool CredentialStore::keyChosenElsewhere(const SyncHost& host) const {
  return host.authMethodRaw() == "key" && host.keyFileID && !keys_.name(*host.keyFileID);
}
