#pragma once
// The shared body of the two synchronised list stores (saved hosts, saved scripts): the
// list, kept in the user defaults as one byte value, and the sync contract.
//
// - Stored form: the list's JSON array as written by SyncCoding, under `key`.
// - An element that does not decode as a record stays in the list as it stands (hidden
//   from records()) and is written back, so one bad record never empties the list.
// - A stored value that is not a JSON array is copied once to `key` + ".unreadable"
//   (with a warning) before anything is written, so the next write loses nothing.
// - syncChanged() is emitted once per change, after the new list is in place.
//
// Main thread only.
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrolvaneSync/SyncRecords.hpp"
#include "BrolvaneSync/SyncableStore.hpp"

class UserDefaults;

template <class Record>
class SyncListStore : public SyncableStore {
 public:
  using Item = SyncListItem<Record>;

  // Reads the list under `key`; writes nothing (see above for a value that does not decode).
  SyncListStore(std::shared_ptr<UserDefaults> defaults, QString key, std::string syncNamespace,
                QObject* parent = nullptr);

  // The list as stored under `key` in `defaults`; empty when missing, not bytes or not an
  // array of records.
  static std::vector<Item> load(UserDefaults& defaults, const QString& key);

  const QString& key() const { return key_; }
  const std::vector<Item>& items() const { return items_; }
  // The decoded records, in list order.
  std::vector<Record> records() const;
  // The first record with this id, as the store holds it now.
  std::optional<Record> record(const SyncUuid& id) const;

  // Replaces the first record with the same id in place, else appends; then persists and
  // signals (also when nothing changed).
  void upsert(const Record& record);
  // Removes every record with this id; the rest keep their order; persists and signals.
  void remove(const SyncUuid& id);
  // Writes the whole list under `key`.
  void persist();

  std::string syncNamespace() const override { return namespace_; }
  std::optional<std::string> exportForSync() const override;
  std::expected<void, JSONError> importForSync(std::string_view data) override;
  std::expected<std::string, JSONError> normalizeForSync(std::string_view data) const override;

 private:
  void keepUnreadable();

  std::shared_ptr<UserDefaults> defaults_;
  QString key_;
  std::string namespace_;
  std::vector<Item> items_;
  bool unreadablePending_ = false;
};

extern template class SyncListStore<SyncHost>;
extern template class SyncListStore<Script>;
