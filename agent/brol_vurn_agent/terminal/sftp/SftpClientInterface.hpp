#pragma once
// What the SFTP browser needs of an open SFTP connection, and of the world around it
// (the login, the host key, the user's answers, the file panels). The browser is built
// over these interfaces; BindingSftpClient is the connection of the client bindings.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BrolvaneSync/SyncRecords.hpp"
#include "brolvane_bootstrap/sftp_client.hpp"
#include "brolvane_bootstrap/ssh_bootstrap.hpp"
#include "terminal/stores/CredentialStore.hpp"

template <class T>
using SftpResult = std::expected<T, brolvane_bootstrap::SshBootstrapError>;
// Runs once, on any thread, when its call has ended.
template <class T>
using SftpDone = std::function<void(SftpResult<T>)>;

// One open SFTP connection. Calls run one at a time, in the order they were made.
class ISftpClient {
 public:
  virtual ~ISftpClient() = default;
  virtual void list(std::string path, SftpDone<std::vector<brolvane_bootstrap::SftpItem>> done) = 0;
  virtual void stat(std::string path, SftpDone<int64_t> done) = 0;
  virtual void readRange(std::string path, uint64_t offset, int64_t length, SftpDone<std::vector<uint8_t>> done) = 0;
  // `data` must stay valid until `done` has run.
  virtual void write(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate,
                     SftpDone<void> done) = 0;
  // Says that the writes to `path` that follow send `bytes` bytes in order from offset 0.
  // A client may then answer each write but the one that ends the file as soon as it is
  // on its way, and that one when every write of the file has been confirmed: a failed
  // write fails a later write of the same file, never a call of another.
  virtual void willWrite(const std::string& path, uint64_t bytes) {
    (void)path;
    (void)bytes;
  }
  virtual void makeDirectory(std::string path, SftpDone<void> done) = 0;
  virtual void remove(std::string path, bool isDirectory, SftpDone<void> done) = 0;
};

// The connection of the client bindings. Each call's result is waited for on a thread of
// the adapter's own, in call order (the client answers in that order); a read whose bytes
// are already here while no earlier call waits is answered on the caller's thread, and a
// part of an announced file on the connection's thread.
class BindingSftpClient final : public ISftpClient {
 public:
  explicit BindingSftpClient(std::shared_ptr<brolvane_bootstrap::SftpClient> client);
  ~BindingSftpClient() override;

  // Blocking: opens a connection to `target` (no jump host).
  static SftpResult<std::shared_ptr<ISftpClient>> open(const brolvane_bootstrap::SshConnectionTarget& target,
                                                       int64_t timeoutSeconds);

  void list(std::string path, SftpDone<std::vector<brolvane_bootstrap::SftpItem>> done) override;
  void stat(std::string path, SftpDone<int64_t> done) override;
  // A file read in order from its start is fetched in ranges of kStreamRange bytes (the
  // kStreamAhead ranges after a whole one are fetched while it is handed out; the client bindings
  // keep blocks asked for ahead below them), and each call is answered from them; a read
  // elsewhere, or any change on the server, starts anew.
  void readRange(std::string path, uint64_t offset, int64_t length, SftpDone<std::vector<uint8_t>> done) override;
  // The writes of a file announced with willWrite are sent without waiting for each
  // answer (write parts of the client bindings), and each part but the last is answered
  // on the connection's thread once sent, so that the next part follows without a thread
  // switch; any other write waits for its own answer.
  void write(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate,
             SftpDone<void> done) override;
  void willWrite(const std::string& path, uint64_t bytes) override;
  void makeDirectory(std::string path, SftpDone<void> done) override;
  void remove(std::string path, bool isDirectory, SftpDone<void> done) override;

 private:
  static constexpr uint64_t kStreamRange = 1 << 20;
  static constexpr uint64_t kStreamAhead = 4;  // ranges fetched beyond a whole one

  template <class T>
  void await(std::future<SftpResult<T>> result, SftpDone<T> done);
  // A change on the server: bytes fetched ahead may be stale.
  void dropStream();

  std::shared_ptr<brolvane_bootstrap::SftpClient> client_;
  std::unique_ptr<brolvane_bootstrap::SerialQueue> waiter_;
  std::atomic<int> waiting_{0};  // calls handed to waiter_ and not yet answered
  // The file being read in order: its ranges on their way, oldest first (the caller's
  // next read lies in the first one).
  struct Stream {
    struct Range {
      uint64_t offset = 0;
      std::shared_future<SftpResult<brolvane_bootstrap::SftpBytes>> bytes;
    };
    uint64_t id = 0;
    std::string path;
    uint64_t pos = 0;   // where the caller's next read starts
    uint64_t next = 0;  // where the next range starts
    std::deque<Range> ranges;
  };
  void fetchNextRange(Stream& s);
  std::mutex streamMutex_;  // guards stream_ and streams_: calls come from any thread
  std::optional<Stream> stream_;
  uint64_t streams_ = 0;
  // Announced files: path → where the file ends. Guarded: writes come from any thread;
  // shared with the parts' answers on the connection's thread.
  struct Announced {
    std::mutex mutex;
    std::map<std::string, uint64_t> ends;
  };
  std::shared_ptr<Announced> announced_ = std::make_shared<Announced>();
};

// The connection side of a browser: login, host key, opening.
class SftpBrowserServices {
 public:
  virtual ~SftpBrowserServices() = default;
  // The logins of `host`, tried in order, and why its key file is not among them
  // (CredentialStore::logins). Runs on a worker thread (a keychain may wait for an
  // unlock).
  virtual SshLogins logins(const SyncHost& host) = 0;
  // Asks the user for the passphrase of the key named `keyName`, window-modal over
  // `window`; `answer` runs once, on the main thread (none: cancelled).
  virtual void askPassphrase(QWidget* window, const QString& keyName,
                             std::function<void(std::optional<QString>)> answer) = 0;
  // The server's host-key fingerprint, without logging in. Worker thread, blocking.
  virtual SftpResult<std::string> probeHostKey(const std::string& hostname, int64_t port, int64_t timeoutSeconds) = 0;
  // A new connection. Worker thread, blocking.
  virtual SftpResult<std::shared_ptr<ISftpClient>> open(const brolvane_bootstrap::SshConnectionTarget& target,
                                                        int64_t timeoutSeconds) = 0;
  // Asks the user, window-modal over `window`, whether to trust the key met at first
  // contact; `answer` runs once, on the main thread.
  virtual void confirmHostKey(QWidget* window, const SyncHost& host, const QString& fingerprint,
                              std::function<void(bool trusted)> answer) = 0;
  // Keeps `fingerprint` as the expected key of the saved host `hostId`, as the host is
  // saved now; a host deleted meanwhile stays deleted. Main thread.
  virtual void storeHostKey(const SyncUuid& hostId, const std::string& fingerprint) = 0;
};

// The save and open panels. Main thread, modal over `window`.
class SftpFilePicker {
 public:
  virtual ~SftpFilePicker() = default;
  // The local file to write, the name field preset to `name`; none when cancelled.
  virtual std::optional<QString> saveLocation(QWidget* window, const QString& name) = 0;
  // Local files to send (files only, several allowed); none when cancelled.
  virtual std::optional<QStringList> openLocations(QWidget* window) = 0;
};

// The panels of QFileDialog.
class DialogSftpFilePicker final : public SftpFilePicker {
 public:
  std::optional<QString> saveLocation(QWidget* window, const QString& name) override;
  std::optional<QStringList> openLocations(QWidget* window) override;
};

// The services of the client bindings; the login, the question and the store of a new
// key come from the caller.
class BindingSftpServices final : public SftpBrowserServices {
 public:
  struct Hooks {
    std::function<SshLogins(const SyncHost&)> logins;
    std::function<void(QWidget*, const QString&, std::function<void(std::optional<QString>)>)> askPassphrase;
    std::function<void(QWidget*, const SyncHost&, const QString&, std::function<void(bool)>)> confirmHostKey;
    std::function<void(const SyncUuid&, const std::string&)> storeHostKey;
  };
  explicit BindingSftpServices(Hooks hooks) : hooks_(std::move(hooks)) {}

  SshLogins logins(const SyncHost& host) override;
  void askPassphrase(QWidget* window, const QString& keyName,
                     std::function<void(std::optional<QString>)> answer) override;
  SftpResult<std::string> probeHostKey(const std::string& hostname, int64_t port, int64_t timeoutSeconds) override;
  SftpResult<std::shared_ptr<ISftpClient>> open(const brolvane_bootstrap::SshConnectionTarget& target,
                                                int64_t timeoutSeconds) override;
  void confirmHostKey(QWidget* window, const SyncHost& host, const QString& fingerprint,
                      std::function<void(bool trusted)> answer) override;
  void storeHostKey(const SyncUuid& hostId, const std::string& fingerprint) override;

 private:
  Hooks hooks_;
};
