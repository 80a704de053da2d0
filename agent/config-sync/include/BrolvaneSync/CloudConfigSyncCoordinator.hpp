#pragma once
// Keeps the registered local stores in step with the account's configuration documents.
//
// Lives on the GUI thread and never blocks it: each request runs on a worker thread and
// its result comes back as a queued continuation; stores, state and the observable
// properties are touched on the GUI thread only. One request at a time. Local edits are
// pushed 0.8 s after the last one. Every document received (a pull, or a conflict answer
// to a write) is merged three ways with the local content and the last exchanged copy,
// so that neither side's edits are lost.
//
// The sync state (per namespace: version and hash last exchanged) is kept in the user
// defaults under the state key; the last exchanged copies beside it under the state key
// followed by ".bases".
//
// Accounts stay apart: every record received from or written to the signed-in account is
// noted (under the state key followed by ".accountRecords", also when the run that did
// so fails later); at sign-out that note moves to the state key followed by
// ".previousAccount", and at the first exchange of a namespace with the next account
// those records give way to its documents. Records made here and never exchanged with
// any account are kept and sent.
//
// A change made while a sync or push runs is pushed once it has ended.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BrolvaneSync/CloudConfigClient.hpp"
#include "BrolvaneSync/SyncableStore.hpp"

class UserDefaults;

class CloudConfigSyncCoordinator : public QObject {
  Q_OBJECT
 public:
  struct SyncRecord {
    int64_t version = 0;
    std::string hash;
    bool operator==(const SyncRecord&) const = default;
  };
  using SyncState = std::map<std::string, SyncRecord>;

  struct NamespaceStatus {
    std::string namespace_;
    bool enabled = false;
    int64_t version = 0;
    bool hasLocalChanges = false;
    const std::string& id() const { return namespace_; }
    bool operator==(const NamespaceStatus&) const = default;
  };

  using TokenProvider = std::function<std::optional<std::string>()>;
  using NamespaceProvider = std::function<std::set<std::string>()>;
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr const char* kStateKey = "agent.cloudsync.state.v1";

  // No request, no read, no subscription. Without `enabledNamespaces` every namespace of
  // allNamespaces() is enabled.
  CloudConfigSyncCoordinator(std::shared_ptr<ConfigTransport> client, std::shared_ptr<UserDefaults> defaults,
                             std::string stateKey, TokenProvider token, NamespaceProvider enabledNamespaces = {},
                             QObject* parent = nullptr);
  // The application's coordinator: the cloud API base and the account's token asked of
  // `base` and `token` at every request, the sync state in `defaults` under kStateKey,
  // lastSyncedAt from `now` (none: the system clock).
  static std::unique_ptr<CloudConfigSyncCoordinator> forApplication(std::shared_ptr<UserDefaults> defaults,
                                                                    std::function<std::string()> base,
                                                                    TokenProvider token, Now now = {});
  ~CloudConfigSyncCoordinator() override;

  // Registers stores by their namespace; a later store of the same namespace replaces the
  // earlier one. Stores registered after start() are observed from the next start().
  void registerStores(const std::vector<std::shared_ptr<SyncableStore>>& stores);

  bool isSignedIn() const;
  // With a token: observe the stores and run a full sync.
  void start();
  // Ends the observation and the pending push, and cancels the request in flight: a sync
  // stopped this way changes nothing more.
  void stop();
  // stop(), then notes the records exchanged with the account, forgets the sync state
  // and clears lastSyncedAt and lastError.
  void handleSignOut();
  // One full sync (pull, then push); does nothing while one runs. Ends with finished().
  void syncNow();

  std::vector<NamespaceStatus> syncStatus() const;
  bool hasLocalChanges() const;

  static std::string hash(const std::optional<std::string>& data);
  SyncState loadState() const;
  void saveState(const SyncState& state);

  std::optional<Clock::time_point> lastSyncedAt() const { return lastSyncedAt_; }
  std::optional<std::string> lastError() const { return lastError_; }
  // The kind of the request's failure behind lastError (none: not a failed request).
  std::optional<ConfigError::Kind> lastErrorKind() const { return lastErrorKind_; }
  std::optional<std::string> lastConflictNamespace() const { return lastConflictNamespace_; }
  bool isSyncing() const { return isSyncing_; }

  void setPushDebounce(std::chrono::milliseconds d);
  // The clock that lastSyncedAt is read from; the system clock until set.
  void setClock(Now now);
  bool pushPending() const { return pushTimer_.isActive(); }

 signals:
  // One of the four observable properties changed.
  void changed();
  // A full sync or a push ended (also when it did nothing).
  void finished();

 private:
  struct Job;
  struct Awaiter;
  template <class T>
  struct Await;
  struct Life;

  void observeStoreChanges();
  void schedulePush();
  void pushIfSignedIn();
  Job run(bool full, std::string token);

  std::optional<std::string> effectiveExport(const std::string& ns, SyncableStore& store, const SyncState& state) const;
  std::map<std::string, std::string> loadBases() const;
  void saveBases(const std::map<std::string, std::string>& bases);
  // Per namespace, keys of records (documentElementKey), stored under the state key
  // followed by `suffix`: ".accountRecords" (exchanged with this account since sign-in)
  // or ".previousAccount" (exchanged with the account signed out of).
  using RecordKeys = std::map<std::string, std::set<std::string>>;
  RecordKeys loadRecordKeys(const char* suffix) const;
  void saveRecordKeys(const char* suffix, const RecordKeys& keys);
  // The records of `data` were received from or written to this account.
  void noteAccountRecords(const std::string& ns, const std::string& data);
  // Before the first exchange of `ns` with this account: the store drops the records
  // that came from a previous account's documents, and their note goes.
  ConfigResult<void> giveWayToAccount(const std::string& ns, SyncableStore& store, const SyncState& state);
  // Takes server version `version` with `data` for `ns`: merges it into the store and
  // records it. True when the store then holds local changes to send.
  ConfigResult<bool> receive(const std::string& ns, SyncableStore& store, SyncState& state,
                             std::map<std::string, std::string>& bases, int64_t version, const std::string& data,
                             bool answerToWrite);

  void setSyncing(bool on);
  void setError(std::optional<std::string> e, std::optional<ConfigError::Kind> kind = std::nullopt);
  void setSyncedAt(Clock::time_point t);
  void setConflict(const std::string& ns);

  std::shared_ptr<ConfigTransport> client_;
  std::shared_ptr<UserDefaults> defaults_;
  TokenProvider tokenProvider_;
  NamespaceProvider enabledNamespaces_;
  std::string stateKey_;
  std::map<std::string, std::shared_ptr<SyncableStore>> stores_;
  std::vector<QMetaObject::Connection> changeSubscriptions_;
  QTimer pushTimer_;
  bool applyingRemote_ = false;
  bool changedWhileSyncing_ = false;  // a store change that the running sync may not send
  std::set<std::string> importBlocked_;

  Now now_ = [] { return Clock::now(); };
  std::optional<Clock::time_point> lastSyncedAt_;
  std::optional<std::string> lastError_;
  std::optional<ConfigError::Kind> lastErrorKind_;
  std::optional<std::string> lastConflictNamespace_;
  bool isSyncing_ = false;

  uint64_t generation_ = 0;
  std::shared_ptr<Life> life_;
  std::set<void*> suspended_;  // coroutine frames waiting on a worker
  std::vector<brolvane::common::http::CancelToken> inFlight_;
};
