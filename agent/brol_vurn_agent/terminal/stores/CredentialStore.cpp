#include "terminal/stores/CredentialStore.hpp"

#include <QVariant>
#include <nlohmann/json.hpp>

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

KeyStore::KeyStore(UserDefaults& defaults) {
  QVariant value = defaults.object(QString::fromLatin1(kStoreKey));
  if (value.typeId() != QMetaType::QByteArray) return;
  if (auto list = decode(value.toByteArray().toStdString())) keys_ = std::move(*list);
}

CredentialStore::CredentialStore(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SecretStore> secrets)
    : keys_(*defaults), secrets_(std::move(secrets)) {}

brolvane_bootstrap::SshAuthentication CredentialStore::authentication(const SyncHost& host) const {
  const std::string& method = host.authMethodRaw();
  if (method == "none") return ssh_auth::none{};
  if (method == "key") {
    if (!host.keyFileID) return ssh_auth::none{};
    const QString account = QString::fromStdString(host.keyFileID->text());
    auto material = secrets_->get(QString::fromLatin1(keychain_service::kKeyFile), account);
    if (!material) return ssh_auth::none{};
    auto passphrase = secrets_->get(QString::fromLatin1(keychain_service::kKeyFilePassphrase), account);
    std::optional<std::string> phrase;
    if (passphrase) phrase = passphrase->toStdString();
    return ssh_auth::privateKey{material->toStdString(), phrase};
  }
  auto password = secrets_->get(QString::fromLatin1(keychain_service::kHostPassword),
                                QString::fromStdString(host.id().text()));
  return ssh_auth::password{password ? password->toStdString() : std::string()};
}
