/*
 * Holds a list of sync items in memory and mirrors it under one key of the user defaults. The
 * constructor loads the list; imports, upserts and removals each build a new one and hand it to
 * replace, which swaps, saves and signals. The free functions at the end run the Qt event loop on
 * the calling thread, so a test can let queued work happen while it waits for a condition or for a
 * fixed time.
 */
#pragma once
// Stores over SyncHost and Script lists for the sync tests and benchmarks: they keep
// their list in the user defaults under a key, use the shared list coder and signal each
// change after the new content is in place.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <functional>
#include <memory>

#include "BrolvaneSync/SyncRecords.hpp"
#include "BrolvaneSync/SyncableStore.hpp"
#include "platform/settings/UserDefaults.hpp"

template <class Record>
class SyncTestListStore : public SyncableStore {
 public:
  using Item = SyncListItem<Record>;

  SyncTestListStore(std::string ns, std::shared_ptr<UserDefaults> defaults, QString key)
      : ns_(std::move(ns)), defaults_(std::move(defaults)), key_(std::move(key)) {
    // A missing value, another type or bytes that do not decode leave the list empty; loading
    // neither writes back nor signals.
    QVariant v = defaults_->object(key_);
    if (v.typeId() == QMetaType::QByteArray) {
      if (auto list = SyncCoding::decodeList<Record>(v.toByteArray().toStdString())) items_ = std::move(*list);
    }
  }

  std::string syncNamespace() const override { return ns_; }
  std::optional<std::string> exportForSync() const override {
    // An empty list gives no value at all, not an encoded empty list.
    if (items_.empty()) return std::nullopt;
    return SyncCoding::encodeList<Record>(items_);
  }
  std::expected<void, JSONError> importForSync(std::string_view data) override {
    // Decoding comes first, so input that fails leaves the list and the defaults untouched and
    // sends no signal.
    auto list = SyncCoding::decodeList<Record>(data);
    if (!list) return std::unexpected(list.error());
    replace(std::move(*list));
    return {};
  }
  // Decodes and encodes again without touching the store, which puts foreign text into the form
  // exportForSync writes.
  std::expected<std::string, JSONError> normalizeForSync(std::string_view data) const override {
    auto list = SyncCoding::decodeList<Record>(data);
    if (!list) return std::unexpected(list.error());
    return SyncCoding::encodeList<Record>(*list);
  }

  const std::vector<Item>& items() const { return items_; }
  std::vector<Record> records() const {
    std::vector<Record> out;
    // Items that do not hold a Record are skipped here, but they stay in items_ and are saved and
    // exported with the rest.
    for (const auto& i : items_)
      if (auto* r = std::get_if<Record>(&i)) out.push_back(*r);
    return out;
  }
  // The pointer leads into items_, so it is valid only until the next replace.
  const Record* find(const SyncUuid& id) const {
    for (const auto& i : items_)
      if (auto* r = std::get_if<Record>(&i); r && r->id() == id) return r;
    return nullptr;
  }
  void upsert(const Record& r) {
    // Editing a copy keeps r readable even when it refers to an element of items_.
    auto next = items_;
    auto it = std::find_if(next.begin(), next.end(), [&](const Item& i) {
      auto* x = std::get_if<Record>(&i);
      return x && x->id() == r.id();
    });
    if (it != next.end()) *it = r;
    else next.push_back(r);
    replace(std::move(next));
  }
  void remove(const SyncUuid& id) {
    auto next = items_;
    // An unknown id removes nothing, yet replace still saves and signals.
    std::erase_if(next, [&](const Item& i) {
      auto* x = std::get_if<Record>(&i);
      return x && x->id() == id;
    });
    replace(std::move(next));
  }
  void replace(std::vector<Item> next) {
    items_ = std::move(next);
    defaults_->set(key_, QByteArray::fromStdString(SyncCoding::encodeList<Record>(items_)));
    emit syncChanged();
  }

 private:
  std::string ns_;
  std::shared_ptr<UserDefaults> defaults_;
  QString key_;
  std::vector<Item> items_;
};

using SyncTestHostStore = SyncTestListStore<SyncHost>;
using SyncTestScriptStore = SyncTestListStore<Script>;

inline QCoreApplication& syncTestApp() {
  // QCoreApplication keeps references to argc and argv, so both must live as long as the
  // application object.
  static int argc = 1;
  static char name[] = "sync-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or `ms` pass; tells whether it held.
inline bool syncTestWait(const std::function<bool()>& done, int ms = 20000) {
  syncTestApp();
  QElapsedTimer t;
  t.start();
  // The condition is tested before the clock, so one that already holds returns true without
  // running any events, even with ms at 0.
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

inline void syncTestSpin(int ms) {
  syncTestApp();
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
}
