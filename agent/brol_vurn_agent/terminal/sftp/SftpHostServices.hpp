#pragma once
// The services of the application's SFTP browsers: the login from the credential store
// (looked up on the connect worker), the question about a new host key, and the saved
// host that keeps a key once it was accepted.
#include <QPointer>

#include <functional>
#include <memory>

#include "terminal/sftp/SftpClientInterface.hpp"

class CredentialStore;
class SSHHostStore;

using SftpHostKeyQuestion =
    std::function<void(QWidget* window, const SyncHost& host, const QString& fingerprint, std::function<void(bool)>)>;

std::shared_ptr<SftpBrowserServices> applicationSftpServices(std::shared_ptr<const CredentialStore> credentials,
                                                             QPointer<SSHHostStore> hosts, SftpHostKeyQuestion ask);

// Keeps `fingerprint` as the key of the host `id` as it is saved now; a host that is no
// longer saved is not added again.
void storeSftpHostKey(SSHHostStore& hosts, const SyncUuid& id, const std::string& fingerprint);
