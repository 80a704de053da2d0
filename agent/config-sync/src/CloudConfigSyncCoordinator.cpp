/*
 * Keeps the registered stores in step with one server document per namespace. A full run reads the
 * manifest, fetches changed documents and merges them into the stores, then sends the stores whose
 * content hash differs from the last exchanged one; a push does only the second half. Runs are
 * coroutines: transport jobs go to worker threads, while merging, store access and state stay on
 * the coordinator's thread. isSyncing_ keeps a second run from starting, and stop() raises
 * generation_ so that a run still waiting ends without effect. Versions, hashes, base documents
 * and record keys persist in UserDefaults. Stores must be registered before start(), which
 * subscribes to their changes.
 */
#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <mutex>
#include <thread>
#include <utility>

#include "BrolvaneSync/SyncMerge.hpp"
#include "BrolvaneSync/SyncRecords.hpp"
#include "platform/settings/UserDefaults.hpp"

namespace http = brolvane::common::http;

// Fire-and-forget coroutine: runs at once, frees itself at its end.
struct CloudConfigSyncCoordinator::Job {
  struct promise_type {
    Job get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Not suspending at the end destroys the frame there, so a finished run needs no cleanup.
    // Frames waiting in an Await are recorded in suspended_ instead, for the destructor.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Guards the hand-back from worker threads: once the coordinator is gone, nothing is posted.
struct CloudConfigSyncCoordinator::Life {
  std::mutex m;
  // Read by workers and cleared by the destructor, both under m. Workers share ownership of the
  // Life, so it can outlive the coordinator.
  CloudConfigSyncCoordinator* self = nullptr;
};

// Runs one transport job on a worker thread and resumes the coroutine on the
// coordinator's thread with its result.
template <class T>
struct CloudConfigSyncCoordinator::Await {
  CloudConfigSyncCoordinator* owner;
  ConfigJob<T> job;
  // Filled on the coordinator's thread just before the frame resumes, so await_resume finds it
  // set.
  std::optional<ConfigResult<T>> result;

  bool await_ready() const noexcept { return false; }
  // Records the cancel token for stop() and the frame for the destructor before the worker starts.
  // The job is moved out of the awaiter because the awaiter lives in the coroutine frame, which
  // the destructor may free while the worker is still running; the worker merely carries the
  // pointer along.
  void await_suspend(std::coroutine_handle<> h) {
    http::CancelToken cancel;
    owner->inFlight_.push_back(cancel);
    owner->suspended_.insert(h.address());
    std::thread([life = owner->life_, job = std::move(job), cancel, h, this]() mutable {
      ConfigResult<T> r = job(cancel);
      job = nullptr;
      // Held until the result is posted, so the coordinator cannot be destroyed between the check
      // and the post. Qt drops calls still queued for an object that is destroyed.
      std::lock_guard lock(life->m);
      if (!life->self) return;
      QMetaObject::invokeMethod(
          life->self,
          [self = life->self, h, this, cancel, r = std::move(r)]() mutable {
            // Must come before the resume: the next co_await of the same run enters the same frame
            // address again, and a later erase would remove that new entry. After the resume the
            // frame, and this awaiter in it, may be gone.
            self->suspended_.erase(h.address());
            std::erase_if(self->inFlight_, [&](const http::CancelToken& t) { return t.state() == cancel.state(); });
            result = std::move(r);
            h.resume();
          },
          Qt::QueuedConnection);
    }).detach();
  }
  ConfigResult<T> await_resume() { return std::move(*result); }
};

namespace {

QString qkey(const std::string& s) { return QString::fromStdString(s); }

// Suffixes to stateKey_. The first list holds record keys of signed-out accounts that may still be
// in the stores, the second the keys exchanged with the current account.
constexpr const char* kPreviousAccount = ".previousAccount";
constexpr const char* kAccountRecords = ".accountRecords";

// None means nothing is stored. A value of another type gives empty text, which is not JSON, so
// the loaders treat it like unreadable state.
std::optional<std::string> storedBytes(const UserDefaults& d, const std::string& key) {
  QVariant v = d.object(qkey(key));
  if (!v.isValid()) return std::nullopt;
  if (v.typeId() == QMetaType::QByteArray) return v.toByteArray().toStdString();
  if (v.typeId() == QMetaType::QString) return v.toString().toStdString();
  return std::string();  // another type: not decodable
}

}  // namespace

CloudConfigSyncCoordinator::CloudConfigSyncCoordinator(std::shared_ptr<ConfigTransport> client,
                                                       std::shared_ptr<UserDefaults> defaults, std::string stateKey,
                                                       TokenProvider token, NamespaceProvider enabledNamespaces,
                                                       QObject* parent)
    : QObject(parent),
      client_(std::move(client)),
      defaults_(std::move(defaults)),
      tokenProvider_(std::move(token)),
      enabledNamespaces_(std::move(enabledNamespaces)),
      stateKey_(std::move(stateKey)),
      life_(std::make_shared<Life>()) {
  if (!enabledNamespaces_) enabledNamespaces_ = [] { return allNamespaces(); };
  life_->self = this;
  pushTimer_.setSingleShot(true);
  pushTimer_.setTimerType(Qt::PreciseTimer);
  // Counted from the latest edit, because starting the timer again restarts it: edits at 0 ms and
  // 500 ms give one push at 1300 ms.
  pushTimer_.setInterval(800);
  connect(&pushTimer_, &QTimer::timeout, this, &CloudConfigSyncCoordinator::pushIfSignedIn);
}

std::unique_ptr<CloudConfigSyncCoordinator> CloudConfigSyncCoordinator::forApplication(
    std::shared_ptr<UserDefaults> defaults, std::function<std::string()> base, TokenProvider token, Now now) {
  auto sync = std::make_unique<CloudConfigSyncCoordinator>(std::make_shared<CloudConfigClient>(std::move(base)),
                                                           std::move(defaults), kStateKey, std::move(token));
  if (now) sync->setClock(std::move(now));
  return sync;
}

CloudConfigSyncCoordinator::~CloudConfigSyncCoordinator() {
  {
    // Waits for a worker that is just posting. Later workers find no coordinator and return, so
    // the waiting frames below can be destroyed without a resume to follow.
    std::lock_guard lock(life_->m);
    life_->self = nullptr;
  }
  for (auto& t : inFlight_) t.cancel();
  // Frames still waiting on a worker are never resumed now.
  auto frames = std::move(suspended_);
  for (void* f : frames) std::coroutine_handle<>::from_address(f).destroy();
}

// A later store with the same namespace replaces the earlier one. Change signals are connected in
// start(), not here.
void CloudConfigSyncCoordinator::registerStores(const std::vector<std::shared_ptr<SyncableStore>>& stores) {
  for (const auto& s : stores)
    if (s) stores_[s->syncNamespace()] = s;
}

bool CloudConfigSyncCoordinator::isSignedIn() const { return tokenProvider_().has_value(); }

void CloudConfigSyncCoordinator::start() {
  if (!tokenProvider_()) return;
  // Subscribed before the sync starts, so that an edit made during it is noticed.
  observeStoreChanges();
  syncNow();
}

void CloudConfigSyncCoordinator::stop() {
  pushTimer_.stop();
  for (auto& c : changeSubscriptions_) disconnect(c);
  changeSubscriptions_.clear();
  // A sync or push in flight ends here: its late completion changes nothing.
  ++generation_;
  // suspended_ is left alone: the cancelled frames still resume once, see the new generation and
  // free themselves.
  for (auto& t : inFlight_) t.cancel();
  inFlight_.clear();
  changedWhileSyncing_ = false;
  // The abandoned run returns without touching the flag or the signals, so both are settled here
  // in its place.
  if (isSyncing_) {
    setSyncing(false);
    emit finished();
  }
}

void CloudConfigSyncCoordinator::handleSignOut() {
  stop();
  // What was exchanged with this account is its own: noted, so that the next account's
  // documents take its place. A note of an earlier account stays for the namespaces this
  // one never exchanged (their records are still here).
  const SyncState state = loadState();
  auto previous = loadRecordKeys(kPreviousAccount);
  // For a namespace with a state record the older note is outdated; its list is built anew from
  // the bases and the noted keys below.
  for (const auto& [ns, rec] : state) previous.erase(ns);
  for (const auto& [ns, text] : loadBases())
    if (auto doc = JSONValue::parse(text)) previous[ns].merge(documentElementKeys(*doc));
  // These keys also cover records that were exchanged once but are no longer in the last base
  // document.
  for (auto& [ns, keys] : loadRecordKeys(kAccountRecords)) previous[ns].merge(keys);
  saveRecordKeys(kPreviousAccount, previous);
  defaults_->remove(qkey(stateKey_ + kAccountRecords));
  defaults_->remove(qkey(stateKey_));
  defaults_->remove(qkey(stateKey_ + ".bases"));
  bool was = lastSyncedAt_ || lastError_;
  lastSyncedAt_.reset();
  lastError_.reset();
  lastErrorKind_.reset();
  if (was) emit changed();
}

void CloudConfigSyncCoordinator::observeStoreChanges() {
  // Dropping the old connections first keeps a repeated start() from connecting a store twice.
  for (auto& c : changeSubscriptions_) disconnect(c);
  changeSubscriptions_.clear();
  // The direct connection matters: schedulePush runs inside the store's own signal, while
  // applyingRemote_ is still set for an import. A queued call would arrive after the flag is
  // cleared and take the import for a local edit.
  for (auto& [ns, store] : stores_)
    changeSubscriptions_.push_back(connect(store.get(), &SyncableStore::syncChanged, this,
                                           &CloudConfigSyncCoordinator::schedulePush, Qt::DirectConnection));
}

void CloudConfigSyncCoordinator::setPushDebounce(std::chrono::milliseconds d) {
  pushTimer_.setInterval(static_cast<int>(d.count()));
}

void CloudConfigSyncCoordinator::setClock(Now now) {
  if (now) now_ = std::move(now);
}

void CloudConfigSyncCoordinator::schedulePush() {
  if (applyingRemote_) return;
  if (!tokenProvider_()) return;
  if (isSyncing_) {
    // The running sync may have taken its copy already: looked at again when it ends.
    changedWhileSyncing_ = true;
    return;
  }
  // Compares content, not events: an edit that brings back the last exchanged content starts no
  // push.
  if (!hasLocalChanges()) return;
  pushTimer_.start();  // restarts a pending push
}

void CloudConfigSyncCoordinator::pushIfSignedIn() {
  if (!tokenProvider_() || isSyncing_) return;
  setSyncing(true);
  auto token = tokenProvider_();
  if (!token) {
    setSyncing(false);
    return;
  }
  run(false, *token);
}

// A call during a running sync is dropped, not queued. The flag is set before run(), which
// executes at once up to its first wait.
void CloudConfigSyncCoordinator::syncNow() {
  auto token = tokenProvider_();
  if (!token || isSyncing_) return;
  setSyncing(true);
  run(true, *token);
}

// The token is taken by value because the frame outlives the caller's argument. A failure is a
// transport or server error and ends the run's work; an import problem concerns one namespace, and
// the others go on.
CloudConfigSyncCoordinator::Job CloudConfigSyncCoordinator::run(bool full, std::string token) {
  // Compared after each co_await: stop() may have run meanwhile, and a stale run must not write to
  // stores or state.
  const uint64_t gen = generation_;
  std::optional<ConfigError> failure;
  std::optional<std::string> importProblem;
  bool wrote = false;

  if (full) {
    // Awaiters are named: g++ 12 mishandles temporaries with destructors in co_await.
    Await<std::vector<ManifestEntry>> manifestCall{this, client_->manifest(token), {}};
    auto manifest = co_await manifestCall;
    if (gen != generation_) co_return;
    if (!manifest) {
      failure = manifest.error();
    } else {
      const auto enabled = enabledNamespaces_();
      SyncState state = loadState();
      auto bases = loadBases();
      for (const auto& entry : *manifest) {
        const std::string& ns = entry.namespace_;
        auto it = stores_.find(ns);
        if (it == stores_.end() || !enabled.count(ns)) continue;
        std::shared_ptr<SyncableStore> store = it->second;
        // A namespace without a record is fetched in any case. With a record at version 4 and a
        // manifest at 6, it is fetched if the store still matches the recorded hash or the
        // namespace is blocked.
        if (auto rec = state.find(ns); rec != state.end()) {
          if (entry.version == rec->second.version) continue;
          // Local changes go out with the push, which merges the server's copy on its
          // conflict; a namespace whose last document could not be read is fetched again.
          if (!importBlocked_.count(ns) && hash(effectiveExport(ns, *store, state)) != rec->second.hash) continue;
        }
        Await<std::optional<RemoteDoc>> getCall{this, client_->get(ns, token), {}};
        auto doc = co_await getCall;
        if (gen != generation_) co_return;
        if (!doc) {
          failure = doc.error();
          break;
        }
        if (!*doc) continue;
        // Has to precede the merge, or records left from a signed-out account would count as local
        // additions and be sent to this one.
        if (auto given = giveWayToAccount(ns, *store, state); !given) {
          importProblem = given.error().description();
          continue;
        }
        auto r = receive(ns, *store, state, bases, (*doc)->version, (*doc)->data, false);
        if (!r) importProblem = r.error().description();
      }
      // State and bases are saved together, because receive uses a base only if its hash matches
      // the state record.
      if (!failure) {
        saveState(state);
        saveBases(bases);
      }
    }
  }

  if (!failure) {
    const auto enabled = enabledNamespaces_();
    SyncState state = loadState();
    auto bases = loadBases();
    bool sent = false;
    // A copy, since the loop suspends and registerStores may change the map meanwhile; it also
    // keeps the stores alive.
    const auto stores = stores_;
    for (const auto& [ns, store] : stores) {
      // A blocked namespace is not sent, so a server document that could not be taken in is not
      // written over.
      if (!enabled.count(ns) || importBlocked_.count(ns)) continue;
      // Needed here as well, for pushes without a pull and for namespaces the manifest does not
      // list.
      if (auto given = giveWayToAccount(ns, *store, state); !given) {
        importProblem = given.error().description();
        continue;
      }
      auto data = effectiveExport(ns, *store, state);
      if (!data) continue;
      auto rec = state.find(ns);
      if (rec != state.end() && hash(data) == rec->second.hash) continue;
      int64_t baseVersion = rec != state.end() ? rec->second.version : 0;
      // Sent on version 4 while the server is at 6, the put returns a conflict; the merged content
      // then goes out on 6. After a third conflict the loop ends, and the merged content in the
      // store still differs from the recorded hash, so a later push takes it up.
      for (int round = 0; round < 3; ++round) {
        Await<PutOutcome> putCall{this, client_->put(ns, *data, baseVersion, token), {}};
        auto out = co_await putCall;
        if (gen != generation_) co_return;
        if (!out) {
          failure = out.error();
          break;
        }
        sent = true;
        if (out->kind == PutOutcome::Kind::saved) {
          // The hash is that of the text sent, not of the store now: an edit made during the wait
          // still shows as a local change.
          state[ns] = SyncRecord{out->doc.version, hash(data)};
          bases[ns] = *data;
          noteAccountRecords(ns, *data);
          break;
        }
        // The server moved on: merge its copy and send the result on its version.
        auto r = receive(ns, *store, state, bases, out->doc.version, out->doc.data, true);
        if (!r) {
          importProblem = r.error().description();
          break;
        }
        // False means the merge came out equal to the server's document, so there is nothing to
        // send.
        if (!*r) break;
        data = effectiveExport(ns, *store, state);
        if (!data) break;
        baseVersion = out->doc.version;
      }
      if (failure) break;
    }
    if (!failure && sent) {
      saveState(state);
      saveBases(bases);
    }
    wrote = sent;
  }

  if (failure) {
    setError(failure->description(), failure->kind);
  } else {
    // A push that found nothing to send leaves the time of the last sync as it was.
    if (!importProblem && (full || wrote)) setSyncedAt(now_());
    setError(importProblem);
  }
  // Must precede schedulePush, which during a sync would merely set changedWhileSyncing_ again and
  // start no timer.
  setSyncing(false);
  // An edit made meanwhile that this run did not send goes out with a push of its own.
  if (std::exchange(changedWhileSyncing_, false)) schedulePush();
  emit finished();
}

// Removes the records noted for a signed-out account before this account's first exchange in the
// namespace. With A and B in the store and A noted, B stays. Once a state record exists nothing is
// removed, as the content then belongs to the current account.
ConfigResult<void> CloudConfigSyncCoordinator::giveWayToAccount(const std::string& ns, SyncableStore& store,
                                                               const SyncState& state) {
  if (state.count(ns)) return {};
  auto previous = loadRecordKeys(kPreviousAccount);
  auto keys = previous.find(ns);
  if (keys == previous.end()) return {};
  if (const auto exported = store.exportForSync()) {
    if (auto local = JSONValue::parse(*exported)) {
      const std::string kept = SyncCoding::encode(withoutElements(std::move(*local), keys->second));
      if (kept != *exported) {
        applyingRemote_ = true;
        auto imported = store.importForSync(kept);
        applyingRemote_ = false;
        // The note is kept on failure, so the next run tries again before anything of this
        // namespace is sent.
        if (!imported)
          return std::unexpected(ConfigError{ConfigError::Kind::importFailed,
                                             "cannot set the \"" + ns + "\" records of the signed-out account aside: " +
                                                 imported.error().text()});
      }
    }
  }
  // None of them is here any more.
  previous.erase(keys);
  saveRecordKeys(kPreviousAccount, previous);
  return {};
}

// Merges a server document into the store and records it as the last exchanged one. The result is
// true if the store now holds something the server does not, which a put must follow. State and
// bases change only in the caller's copies; the caller saves them.
ConfigResult<bool> CloudConfigSyncCoordinator::receive(const std::string& ns, SyncableStore& store, SyncState& state,
                                                       std::map<std::string, std::string>& bases, int64_t version,
                                                       const std::string& data, bool answerToWrite) {
  auto problem = [&](const JSONError& e) {
    // Keeps the namespace out of pushes until a later document is received without a problem.
    importBlocked_.insert(ns);
    return std::unexpected(ConfigError{ConfigError::Kind::importFailed,
                                       "cannot read the \"" + ns + "\" document from the server: " + e.text()});
  };
  // Brings the document into the store's own form, so that its hash can be compared with that of
  // an export. Otherwise a mere difference in writing would look like a local change.
  auto normal = store.normalizeForSync(data);
  if (!normal) return problem(normal.error());
  auto server = JSONValue::parse(*normal);
  if (!server) return problem(server.error());

  const auto exported = store.exportForSync();
  JSONValue local(JSONArray{});
  if (exported) {
    auto parsed = JSONValue::parse(*exported);
    if (parsed) local = std::move(*parsed);
  }
  std::optional<JSONValue> base;
  if (auto rec = state.find(ns); rec != state.end()) {
    auto b = bases.find(ns);
    // A base that does not match the state record is not used. With base [A,B], local [A] and
    // server [A,B,C] the merge gives [A,C]; without a base it is the union, and the deleted B
    // returns.
    if (b != bases.end() && hash(b->second) == rec->second.hash) {
      if (auto parsed = JSONValue::parse(b->second)) base = std::move(*parsed);
    }
  }
  // The preference decides only for documents that are not merged as arrays: the server's copy
  // wins in a pull, the local one after a refused put.
  MergeResult merged =
      mergeDocuments(base, std::move(local), std::move(*server), answerToWrite ? MergePreference::local : MergePreference::server);
  std::string mergedText = SyncCoding::encode(merged.value);
  if (!exported || mergedText != *exported) {
    applyingRemote_ = true;
    auto imported = store.importForSync(mergedText);
    applyingRemote_ = false;
    if (!imported) return problem(imported.error());
  }
  importBlocked_.erase(ns);
  noteAccountRecords(ns, *normal);
  if (merged.conflict) setConflict(ns);
  // Records the server's document, not the merged one. With server [A] and local [A,B] the store
  // holds [A,B] but the hash is that of [A], so B still counts as a change to send.
  state[ns] = SyncRecord{version, hash(*normal)};
  bases[ns] = *normal;
  return hash(effectiveExport(ns, store, state)) != state[ns].hash;
}

std::optional<std::string> CloudConfigSyncCoordinator::effectiveExport(const std::string& ns, SyncableStore& store,
                                                                       const SyncState& state) const {
  auto data = store.exportForSync();
  if (data) return data;
  // An emptied store still tells the server, unless the document was empty already.
  auto rec = state.find(ns);
  // Without a record the result stays none, so an unused store creates no document. After an
  // exchange it becomes "[]", which matches the recorded hash once the empty list was saved.
  if (rec != state.end() && rec->second.hash != hash(std::nullopt)) return std::string("[]");
  return std::nullopt;
}

bool CloudConfigSyncCoordinator::hasLocalChanges() const {
  const auto enabled = enabledNamespaces_();
  const SyncState state = loadState();
  for (const auto& [ns, store] : stores_) {
    if (!enabled.count(ns)) continue;
    auto rec = state.find(ns);
    // Also true for a store with nothing to export; the push then finds no data and sends nothing.
    if (rec == state.end()) return true;
    if (hash(effectiveExport(ns, *store, state)) != rec->second.hash) return true;
  }
  return false;
}

std::vector<CloudConfigSyncCoordinator::NamespaceStatus> CloudConfigSyncCoordinator::syncStatus() const {
  const auto enabled = enabledNamespaces_();
  const SyncState state = loadState();
  std::vector<NamespaceStatus> out;
  for (auto nsCase : allSyncNamespaces()) {
    std::string ns(rawValue(nsCase));
    // Version 0 stands for a namespace not exchanged yet. A disabled one reports no local changes,
    // whatever its store holds.
    NamespaceStatus st{ns, enabled.count(ns) > 0, 0, false};
    auto rec = state.find(ns);
    if (rec != state.end()) st.version = rec->second.version;
    if (st.enabled) {
      auto store = stores_.find(ns);
      std::string current = store == stores_.end() ? hash(std::nullopt) : hash(effectiveExport(ns, *store->second, state));
      st.hasLocalChanges = rec == state.end() || current != rec->second.hash;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::string CloudConfigSyncCoordinator::hash(const std::optional<std::string>& data) {
  // This marker cannot equal a hexadecimal digest, so absent data and empty data stay distinct.
  if (!data) return "\xE2\x88\x85";  // U+2205 EMPTY SET
  QByteArray digest = QCryptographicHash::hash(QByteArrayView(data->data(), static_cast<qsizetype>(data->size())),
                                               QCryptographicHash::Sha256);
  return digest.toHex().toStdString();
}

CloudConfigSyncCoordinator::SyncState CloudConfigSyncCoordinator::loadState() const {
  auto bytes = storedBytes(*defaults_, stateKey_);
  if (!bytes) return {};
  auto parsed = SyncCoding::decode(*bytes);
  if (!parsed || !parsed->asObject()) return {};
  SyncState out;
  for (const auto& [ns, v] : *parsed->asObject()) {
    const JSONObject* o = v.asObject();
    // One bad entry discards the whole state, unlike in loadBases. The namespaces then count as
    // never exchanged and are merged without a base.
    if (!o) return {};
    auto ver = o->find("version");
    auto h = o->find("hash");
    if (ver == o->end() || h == o->end() || !ver->second.asInt() || !h->second.asString()) return {};
    out[ns] = SyncRecord{*ver->second.asInt(), *h->second.asString()};
  }
  return out;
}

void CloudConfigSyncCoordinator::saveState(const SyncState& state) {
  JSONObject o;
  for (const auto& [ns, rec] : state) o[ns] = JSONValue(JSONObject{{"hash", rec.hash}, {"version", rec.version}});
  std::string text = SyncCoding::encode(JSONValue(std::move(o)));
  defaults_->set(qkey(stateKey_), QByteArray::fromStdString(text));
}

std::map<std::string, std::string> CloudConfigSyncCoordinator::loadBases() const {
  std::map<std::string, std::string> out;
  auto bytes = storedBytes(*defaults_, stateKey_ + ".bases");
  if (!bytes) return out;
  auto parsed = SyncCoding::decode(*bytes);
  if (!parsed || !parsed->asObject()) return out;
  for (const auto& [ns, v] : *parsed->asObject())
    if (auto* s = v.asString()) out[ns] = *s;
  return out;
}

void CloudConfigSyncCoordinator::saveBases(const std::map<std::string, std::string>& bases) {
  JSONObject o;
  // Stored as a JSON string, not as nested JSON, so the text comes back unchanged and its hash
  // still matches the state record.
  for (const auto& [ns, data] : bases) o[ns] = data;
  defaults_->set(qkey(stateKey_ + ".bases"), QByteArray::fromStdString(SyncCoding::encode(JSONValue(std::move(o)))));
}

CloudConfigSyncCoordinator::RecordKeys CloudConfigSyncCoordinator::loadRecordKeys(const char* suffix) const {
  RecordKeys out;
  auto bytes = storedBytes(*defaults_, stateKey_ + suffix);
  if (!bytes) return out;
  auto parsed = SyncCoding::decode(*bytes);
  if (!parsed || !parsed->asObject()) return out;
  for (const auto& [ns, v] : *parsed->asObject()) {
    if (!v.asArray()) continue;
    for (const auto& key : *v.asArray())
      if (auto* s = key.asString()) out[ns].insert(*s);
  }
  return out;
}

void CloudConfigSyncCoordinator::saveRecordKeys(const char* suffix, const RecordKeys& keys) {
  const QString key = qkey(stateKey_ + suffix);
  JSONObject o;
  for (const auto& [ns, set] : keys) {
    // Empty sets are left out, and a list with none remaining is removed from the defaults instead
    // of being stored as an empty object.
    if (set.empty()) continue;
    JSONArray list;
    for (const auto& k : set) list.emplace_back(k);
    o[ns] = JSONValue(std::move(list));
  }
  if (o.empty()) defaults_->remove(key);
  else defaults_->set(key, QByteArray::fromStdString(SyncCoding::encode(JSONValue(std::move(o)))));
}

// Adds to the list at once instead of at the end of the run, so the keys are kept even if the run
// is stopped. The list only grows here: {A,B} and a document with B and C give {A,B,C}. If the
// size stays the same, nothing is written.
void CloudConfigSyncCoordinator::noteAccountRecords(const std::string& ns, const std::string& data) {
  auto doc = JSONValue::parse(data);
  if (!doc) return;
  auto keys = documentElementKeys(*doc);
  if (keys.empty()) return;
  auto noted = loadRecordKeys(kAccountRecords);
  const size_t before = noted[ns].size();
  noted[ns].merge(keys);
  if (noted[ns].size() != before) saveRecordKeys(kAccountRecords, noted);
}

void CloudConfigSyncCoordinator::setSyncing(bool on) {
  if (isSyncing_ == on) return;
  isSyncing_ = on;
  emit changed();
}

void CloudConfigSyncCoordinator::setError(std::optional<std::string> e, std::optional<ConfigError::Kind> kind) {
  // The kind is compared too, since the same text may come with another kind.
  if (lastError_ == e && lastErrorKind_ == kind) return;
  lastError_ = std::move(e);
  lastErrorKind_ = kind;
  emit changed();
}

void CloudConfigSyncCoordinator::setSyncedAt(Clock::time_point t) {
  lastSyncedAt_ = t;
  emit changed();
}

void CloudConfigSyncCoordinator::setConflict(const std::string& ns) {
  lastConflictNamespace_ = ns;
  emit changed();
}
