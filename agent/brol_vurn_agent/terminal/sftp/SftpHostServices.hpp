#pragma once
// The services of the application's SFTP browsers: the login from the credential store
// (looked up on the connect worker), the first-contact question about a host key, and
// the saved host that keeps a key once it was accepted.
#include <QPointer>

#include <memory>

#include "terminal/sftp/SftpClientInterface.hpp"
#include "terminal/stores/SSHHostStore.hpp"

class CredentialStore;

// `ask` empty: the host-key question of the terminal client, window-modal over the
// browser window.
std::shared_ptr<SftpBrowserServices> applicationSftpServices(
    std::shared_ptr<const CredentialStore> credentials, QPointer<SSHHostStore> hosts,
    std::function<void(QWidget*, const SyncHost&, const QString&, std::function<void(bool)>)> ask = {});
