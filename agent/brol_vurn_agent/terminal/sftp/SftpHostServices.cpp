/*
 * Builds the browser services from the application's credential store, host store and prompts, by
 * filling in the hooks that BindingSftpServices calls.
 */
#include "terminal/sftp/SftpHostServices.hpp"

#include "terminal/HostKeyPrompt.hpp"
#include "terminal/PassphrasePrompt.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"

std::shared_ptr<SftpBrowserServices> applicationSftpServices(
    std::shared_ptr<const CredentialStore> credentials, QPointer<SSHHostStore> hosts,
    std::function<void(QWidget*, const SyncHost&, const QString&, std::function<void(bool)>)> ask) {
  BindingSftpServices::Hooks hooks;
  // Shares ownership, so the credential store lives as long as the services, even while a worker
  // thread asks for logins.
  hooks.logins = [credentials](const SyncHost& host) -> SshLogins {
    if (!credentials) return {{SshLogin{brolvane_bootstrap::ssh_authentication::none{}, std::nullopt}}};
    return credentials->logins(host);
  };
  hooks.askPassphrase = [](QWidget* window, const QString& keyName, std::function<void(std::optional<QString>)> answer) {
    PassphrasePrompt::ask(window, keyName, std::move(answer));
  };
  // Filled in before the move below, so the confirm hook is set even when the caller passes no
  // question.
  if (!ask) {
    ask = [](QWidget* window, const SyncHost& host, const QString& fingerprint, std::function<void(bool)> answer) {
      HostKeyPrompt::ask(window, hostSubtitle(host), fingerprint, std::move(answer));
    };
  }
  hooks.confirmHostKey = std::move(ask);
  // The host store is not owned: the QPointer turns null once it is destroyed, and the key is then
  // dropped.
  hooks.storeHostKey = [hosts](const SyncUuid& id, const std::string& fingerprint) {
    if (hosts) hosts->storeHostKey(id, fingerprint);
  };
  return std::make_shared<BindingSftpServices>(std::move(hooks));
}
