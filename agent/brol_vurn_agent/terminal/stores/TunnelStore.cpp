#include "terminal/stores/TunnelStore.hpp"

#include <QByteArray>
#include <QVariant>
#include <nlohmann/json.hpp>

#include "brolvane/common/log.hpp"
#include "platform/settings/UserDefaults.hpp"

QString rawValue(TunnelRule::Kind kind) {
  return kind == TunnelRule::Kind::local ? QStringLiteral("local") : QStringLiteral("remote");
}

QStringList TunnelRule::sshArgs() const {
  QString spec;
  if (!bindAddress.isEmpty()) spec = bindAddress + QLatin1Char(':');
  spec += QString::number(bindPort) + QLatin1Char(':') + host + QLatin1Char(':') + QString::number(hostPort);
  return {kind == Kind::local ? QStringLiteral("-L") : QStringLiteral("-R"), spec};
}

std::string TunnelStore::encode(const std::map<std::string, std::vector<TunnelRule>>& byHost) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [hostId, rules] : byHost) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rules) {
      list.push_back({{"id", r.id.text()},
                      {"kind", rawValue(r.kind).toStdString()},
                      {"bindAddress", r.bindAddress.toStdString()},
                      {"bindPort", r.bindPort},
                      {"host", r.host.toStdString()},
                      {"hostPort", r.hostPort}});
    }
    doc[hostId] = std::move(list);
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::map<std::string, std::vector<TunnelRule>>> TunnelStore::decode(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, std::vector<TunnelRule>> out;
  for (const auto& [hostId, list] : doc.items()) {
    if (!list.is_array()) return std::nullopt;
    std::vector<TunnelRule> rules;
    for (const auto& o : list) {
      if (!o.is_object()) return std::nullopt;
      for (const char* member : {"id", "kind", "bindAddress", "host"})
        if (!o.contains(member) || !o[member].is_string()) return std::nullopt;
      for (const char* member : {"bindPort", "hostPort"})
        if (!o.contains(member) || !o[member].is_number_integer()) return std::nullopt;
      TunnelRule r;
      auto id = SyncUuid::parse(o["id"].get<std::string>());
      if (!id) return std::nullopt;
      r.id = *id;
      const auto kind = o["kind"].get<std::string>();
      if (kind == "local") r.kind = TunnelRule::Kind::local;
      else if (kind == "remote") r.kind = TunnelRule::Kind::remote;
      else return std::nullopt;
      if (o["bindPort"].is_number_unsigned() && o["bindPort"].get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
      if (o["hostPort"].is_number_unsigned() && o["hostPort"].get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
      r.bindAddress = QString::fromStdString(o["bindAddress"].get<std::string>());
      r.bindPort = o["bindPort"].get<int64_t>();
      r.host = QString::fromStdString(o["host"].get<std::string>());
      r.hostPort = o["hostPort"].get<int64_t>();
      rules.push_back(std::move(r));
    }
    out[hostId] = std::move(rules);
  }
  return out;
}

TunnelStore::TunnelStore(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
  QVariant value = defaults_->object(QString::fromLatin1(kKey));
  if (value.typeId() != QMetaType::QByteArray) return;
  if (auto doc = decode(value.toByteArray().toStdString())) {
    byHost_ = std::move(*doc);
  } else {
    unreadablePending_ = true;
    brolvane::common::log::warn("stores", "the value under \"{}\" does not decode; it is kept as \"{}.unreadable\"",
                                kKey, kKey);
  }
}

std::vector<TunnelRule> TunnelStore::rules(const SyncUuid& hostId) const {
  auto it = byHost_.find(hostId.text());
  return it == byHost_.end() ? std::vector<TunnelRule>{} : it->second;
}

void TunnelStore::setRules(std::vector<TunnelRule> rules, const SyncUuid& hostId) {
  if (rules.empty()) byHost_.erase(hostId.text());
  else byHost_[hostId.text()] = std::move(rules);
  persist();
  emit changed();
}

void TunnelStore::persist() {
  const QString key = QString::fromLatin1(kKey);
  if (unreadablePending_) {
    unreadablePending_ = false;
    defaults_->set(key + QStringLiteral(".unreadable"), defaults_->object(key));
  }
  defaults_->set(key, QByteArray::fromStdString(encode(byHost_)));
}
