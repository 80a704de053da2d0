#include "terminal/sftp/SftpHostServices.hpp"

#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"

std::shared_ptr<SftpBrowserServices> applicationSftpServices(std::shared_ptr<const CredentialStore> credentials,
                                                             QPointer<SSHHostStore> hosts, SftpHostKeyQuestion ask) {
  BindingSftpServices::Hooks hooks;
  hooks.authentication = [credentials](const SyncHost& host) -> brolvane_bootstrap::SshAuthentication {
    if (!credentials) return brolvane_bootstrap::ssh_authentication::none{};
    return credentials->authentication(host);
  };
  hooks.confirmHostKey = std::move(ask);
  hooks.storeHostKey = [hosts](const SyncUuid& id, const std::string& fingerprint) {
    if (hosts) storeSftpHostKey(*hosts, id, fingerprint);
  };
  return std::make_shared<BindingSftpServices>(std::move(hooks));
}

void storeSftpHostKey(SSHHostStore& hosts, const SyncUuid& id, const std::string& fingerprint) {
  std::optional<SyncHost> saved = hosts.host(id);
  if (!saved || saved->hostKeyFingerprint == fingerprint) return;
  saved->hostKeyFingerprint = fingerprint;
  hosts.upsert(*saved);
}
