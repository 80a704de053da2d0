#pragma once
// Port-forwarding rules of the saved hosts, handed to the OpenSSH client of a terminal
// tab ("-L"/"-R"). Kept on this machine only, under "tunnels.v1"; never synchronised.
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BrolvaneSync/SyncRecords.hpp"

class UserDefaults;

struct TunnelRule {
  enum class Kind { local, remote };

  SyncUuid id = SyncUuid::random();
  Kind kind = Kind::local;
  QString bindAddress;
  qint64 bindPort = 0;
  QString host = QStringLiteral("localhost");
  qint64 hostPort = 0;

  // "-L" or "-R", then "[bindAddress:]bindPort:host:hostPort", nothing trimmed or quoted.
  QStringList sshArgs() const;
  bool operator==(const TunnelRule&) const = default;
};

// "local" / "remote"; fromRaw gives none for any other text.
QString rawValue(TunnelRule::Kind kind);

class TunnelStore final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kKey = "tunnels.v1";

  // Loads the stored document; one that does not decode gives an empty store (its value
  // is copied to "tunnels.v1.unreadable", with a warning, before the first write).
  explicit TunnelStore(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

  // The host's rules, in their order; empty when it has none.
  std::vector<TunnelRule> rules(const SyncHost& host) const { return rules(host.id()); }
  std::vector<TunnelRule> rules(const SyncUuid& hostId) const;
  // Replaces the host's rules (an empty list removes its entry) and writes the document.
  void setRules(std::vector<TunnelRule> rules, const SyncHost& host) { setRules(std::move(rules), host.id()); }
  void setRules(std::vector<TunnelRule> rules, const SyncUuid& hostId);

  // The stored document's text for `byHost` (compact JSON), and its reader.
  static std::string encode(const std::map<std::string, std::vector<TunnelRule>>& byHost);
  static std::optional<std::map<std::string, std::vector<TunnelRule>>> decode(std::string_view bytes);

 signals:
  // After every change of the rules.
  void changed();

 private:
  void persist();

  std::shared_ptr<UserDefaults> defaults_;
  std::map<std::string, std::vector<TunnelRule>> byHost_;
  bool unreadablePending_ = false;
};
