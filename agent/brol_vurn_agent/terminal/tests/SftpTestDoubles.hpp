/*
 * Stands in for the remote side of the SFTP browser, so a test scripts the server's state, runs
 * the browser and then checks what was asked. FakeSftpServices covers login, host key and
 * passphrase, and its open() hands out one shared FakeSftpClient. The client works out each result
 * at the moment of the call and passes it through answer(), which runs the callback at once or
 * queues it while `hold` is set. A held answer therefore carries the state from when it was asked,
 * not from when it is released.
 */
#pragma once
// A scripted SFTP server for the browser's tests: a map of remote files and folders,
// every call recorded, chosen calls failing, and calls that can be held back and let
// go later in any order.
#include <QMetaObject>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "terminal/sftp/SftpClientInterface.hpp"

namespace sftp_test {

namespace bb = brolvane_bootstrap;

inline bb::SftpItem entry(const std::string& name, bool dir, int64_t size) {
  std::string json = "[{\"name\":" + std::string("\"");
  for (char c : name) {
    if (c == '"' || c == '\\') json += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      json += buf;
      continue;
    }
    json += c;
  }
  json += "\",\"is_dir\":" + std::string(dir ? "true" : "false") + ",\"size\":" + std::to_string(size) + "}]";
  auto items = bb::parse_listing(json.c_str());
  return items->front();
}

// One recorded request. Fields that an operation does not use keep their defaults, so a test can
// compare whole calls with ==, for example {"stat", path}.
struct Call {
  std::string op;
  std::string path;
  uint64_t offset = 0;
  int64_t length = 0;
  size_t bytes = 0;
  bool truncate = false;
  bool operator==(const Call&) const = default;
};

class FakeSftpClient final : public ISftpClient {
 public:
  std::vector<Call> calls;
  // Listings by query path; a path without one fails.
  std::map<std::string, std::vector<bb::SftpItem>> listings;
  // Remote file contents by path.
  std::map<std::string, std::vector<uint8_t>> files;
  // Calls ("op path") that fail with runtime("denied").
  std::set<std::string> failing;
  // A read at or after this offset fails.
  std::optional<uint64_t> failReadsFrom;
  // Longest answer of a read.
  int64_t readCap = INT64_MAX;
  // While set, answers wait in `held` until release().
  bool hold = false;
  std::deque<std::function<void()>> held;

  // Lets the i-th waiting answer go; later ones move down by one index. The function is taken out
  // of the queue before it runs, because the callback may issue new calls that append to `held` or
  // may release another answer. The index must be below held.size().
  void release(size_t i = 0) {
    auto f = std::move(held[i]);
    held.erase(held.begin() + static_cast<long>(i));
    f();
  }

  void list(std::string path, SftpDone<std::vector<bb::SftpItem>> done) override {
    calls.push_back({"list", path});
    SftpResult<std::vector<bb::SftpItem>> r = std::unexpected(bb::ssh_bootstrap_error::runtime{"no such folder"});
    // A path listed in `failing` gives the same "no such folder" error as a path without a
    // listing.
    if (auto it = listings.find(path); it != listings.end() && !failing.count("list " + path)) r = it->second;
    answer([done, r] { done(r); });
  }
  void stat(std::string path, SftpDone<int64_t> done) override {
    calls.push_back({"stat", path});
    SftpResult<int64_t> r = std::unexpected(bb::ssh_bootstrap_error::runtime{"no such file"});
    if (auto it = files.find(path); it != files.end() && !failing.count("stat " + path))
      r = static_cast<int64_t>(it->second.size());
    answer([done, r] { done(r); });
  }
  void readRange(std::string path, uint64_t offset, int64_t length, SftpDone<std::vector<uint8_t>> done) override {
    calls.push_back({"read", path, offset, length});
    SftpResult<std::vector<uint8_t>> r = std::unexpected(bb::ssh_bootstrap_error::runtime{"connection lost"});
    auto it = files.find(path);
    // Reads are failed through failReadsFrom, compared with the start offset alone: with a limit
    // of 100, a read of 50 bytes at 80 still succeeds.
    if (it != files.end() && !(failReadsFrom && offset >= *failReadsFrom)) {
      const auto& f = it->second;
      const uint64_t from = std::min<uint64_t>(offset, f.size());
      // The answer is cut to the requested length, readCap and what is left of the file. For a
      // 10-byte file, offset 8 and length 4 give 2 bytes; offset 20 is clamped to 10 and gives an
      // empty, successful answer.
      const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(length), static_cast<uint64_t>(readCap), f.size() - from});
      r = std::vector<uint8_t>(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(from + n));
    }
    answer([done, r] { done(r); });
  }
  void write(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate,
             SftpDone<void> done) override {
    calls.push_back({"write", path, offset, 0, data.size(), truncate});
    // A failing write returns before the file is touched, so it neither creates nor truncates it.
    if (failing.count("write " + path)) {
      answer([done] { done(std::unexpected(bb::ssh_bootstrap_error::runtime{"disk full"})); });
      return;
    }
    auto& f = files[path];
    if (truncate) f.clear();
    // Writing past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file make it
    // 7 long. The bytes are copied before returning, so a held answer needs nothing from the
    // caller's span.
    if (f.size() < offset + data.size()) f.resize(offset + data.size());
    std::copy(data.begin(), data.end(), f.begin() + static_cast<long>(offset));
    answer([done] { done({}); });
  }
  void makeDirectory(std::string path, SftpDone<void> done) override {
    calls.push_back({"mkdir", path});
    // Directory creation and removal are recorded and answered, but `listings` and `files` stay as
    // they were; a test that expects a changed listing sets it itself.
    simple("mkdir " + path, std::move(done));
  }
  void remove(std::string path, bool isDirectory, SftpDone<void> done) override {
    calls.push_back({isDirectory ? "rmdir" : "rm", path});
    simple((isDirectory ? "rmdir " : "rm ") + path, std::move(done));
  }

  std::vector<Call> callsOf(const std::string& op) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }

 private:
  // The key has the same "op path" form as the entries of `failing`.
  void simple(const std::string& key, SftpDone<void> done) {
    if (failing.count(key))
      answer([done] { done(std::unexpected(bb::ssh_bootstrap_error::runtime{"denied"})); });
    else
      answer([done] { done({}); });
  }
  void answer(std::function<void()> f) {
    if (hold)
      held.push_back(std::move(f));
    else
      f();
  }
};

// The connection side: a login, a probe, an opening that gives the fake client, and the
// user's answer to the host-key question.
class FakeSftpServices final : public SftpBrowserServices {
 public:
  std::shared_ptr<FakeSftpClient> client = std::make_shared<FakeSftpClient>();
  std::optional<bb::SshBootstrapError> openError;
  std::string serverKey = "SHA256:fake-key";
  std::optional<bool> trust;  // none: the question stays open in `question`
  std::function<void(bool)> question;
  int probes = 0;
  int questions = 0;
  std::vector<bb::SshConnectionTarget> opened;  // written on the worker
  // Guards `probes` and `opened`, which probeHostKey() and open() change.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> stored;  // host id text, fingerprint

  // The logins offered, and the ones the server refuses; the passphrase typed at each
  // question (none: cancelled).
  std::vector<SshLogin> logins_ = {{bb::ssh_authentication::password{"pw"}, std::nullopt}};
  std::vector<bb::SshAuthentication> refused;
  std::optional<QString> passphrase;
  std::vector<QString> passphraseQuestions;
  SshLogins logins(const SyncHost&) override { return {logins_}; }
  void askPassphrase(QWidget*, const QString& keyName, std::function<void(std::optional<QString>)> answer) override {
    passphraseQuestions.push_back(keyName);
    answer(passphrase);
  }
  SftpResult<std::string> probeHostKey(const std::string&, int64_t, int64_t) override {
    std::lock_guard l(mutex);
    ++probes;
    return serverKey;
  }
  // Records the target before deciding, so refused attempts count too. The checks run in order: a
  // pinned fingerprint that differs from serverKey, then openError, then the refused logins. A
  // target without a fingerprint passes the first check.
  SftpResult<std::shared_ptr<ISftpClient>> open(const bb::SshConnectionTarget& target, int64_t) override {
    std::lock_guard l(mutex);
    opened.push_back(target);
    if (target.hostKeyFingerprint && *target.hostKeyFingerprint != serverKey)
      return std::unexpected(bb::ssh_bootstrap_error::hostKeyMismatch{"server key differs"});
    if (openError) return std::unexpected(*openError);
    for (const auto& r : refused)
      if (r == target.auth) return std::unexpected(bb::ssh_bootstrap_error::authenticationFailed{});
    return client;
  }
  void confirmHostKey(QWidget*, const SyncHost&, const QString&, std::function<void(bool)> answer) override {
    ++questions;
    if (trust)
      answer(*trust);
    else
      question = std::move(answer);
  }
  void storeHostKey(const SyncUuid& id, const std::string& fp) override { stored.emplace_back(id.text(), fp); }
};

class FakeFilePicker final : public SftpFilePicker {
 public:
  std::optional<QString> save;
  std::optional<QStringList> open;
  std::vector<QString> presets;
  // Notes the suggested name, then gives the preset answer without showing a dialog.
  std::optional<QString> saveLocation(QWidget*, const QString& name) override {
    presets.push_back(name);
    return save;
  }
  std::optional<QStringList> openLocations(QWidget*) override { return open; }
};

}  // namespace sftp_test
