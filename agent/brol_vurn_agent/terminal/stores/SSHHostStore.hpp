#pragma once
// The saved SSH and mosh hosts of the terminal client, kept under "sshHosts.v2" and
// synchronised as the namespace "hosts".
#include <QString>

#include "terminal/stores/SyncListStore.hpp"

class SSHHostStore final : public SyncListStore<SyncHost> {
 public:
  static constexpr const char* kKey = "sshHosts.v2";
  static constexpr const char* kNamespace = "hosts";

  explicit SSHHostStore(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr)
      : SyncListStore(std::move(defaults), QString::fromLatin1(kKey), kNamespace, parent) {}

  std::vector<SyncHost> hosts() const { return records(); }
  std::optional<SyncHost> host(const SyncUuid& id) const { return record(id); }

  // Keeps `fingerprint` as the expected host key of the saved host `id`, on the host as
  // it is stored now (other fields edited meanwhile stay). A host deleted meanwhile is
  // not added again: false, nothing written.
  bool storeHostKey(const SyncUuid& id, const std::string& fingerprint);
};

// The one-line address of a host: "user@hostname" (the host name alone without a user),
// then ":port" unless the port is 22.
QString hostSubtitle(const SyncHost& host);
// The host's name, else its subtitle.
QString hostTitle(const SyncHost& host);
// An identifier's standard text form (upper-case, 8-4-4-4-12), as keychain accounts and
// the forwarding rules use it.
QString uuidText(const SyncUuid& id);
