#include "terminal/stores/SyncListStore.hpp"

#include <QByteArray>
#include <QVariant>

#include <algorithm>

#include "brolvane/common/log.hpp"
#include "platform/settings/UserDefaults.hpp"

namespace {

std::optional<std::string> storedBytes(UserDefaults& defaults, const QString& key) {
  QVariant value = defaults.object(key);
  if (value.typeId() != QMetaType::QByteArray) return std::nullopt;
  return value.toByteArray().toStdString();
}

template <class Record>
const Record* asRecord(const SyncListItem<Record>& item) {
  return std::get_if<Record>(&item);
}

}  // namespace

template <class Record>
SyncListStore<Record>::SyncListStore(std::shared_ptr<UserDefaults> defaults, QString key, std::string syncNamespace,
                                     QObject* parent)
    : SyncableStore(parent), defaults_(std::move(defaults)), key_(std::move(key)), namespace_(std::move(syncNamespace)) {
  if (auto bytes = storedBytes(*defaults_, key_)) {
    auto list = SyncCoding::decodeList<Record>(*bytes);
    if (list) {
      items_ = std::move(*list);
    } else {
      unreadablePending_ = true;
      brolvane::common::log::warn("stores", "the value under \"{}\" does not decode ({}); it is kept as \"{}.unreadable\"",
                                  key_.toStdString(), list.error().message, key_.toStdString());
    }
  }
}

template <class Record>
std::vector<SyncListItem<Record>> SyncListStore<Record>::load(UserDefaults& defaults, const QString& key) {
  auto bytes = storedBytes(defaults, key);
  if (!bytes) return {};
  auto list = SyncCoding::decodeList<Record>(*bytes);
  if (!list) return {};
  return std::move(*list);
}

template <class Record>
std::vector<Record> SyncListStore<Record>::records() const {
  std::vector<Record> out;
  out.reserve(items_.size());
  for (const auto& item : items_)
    if (auto* r = asRecord(item)) out.push_back(*r);
  return out;
}

template <class Record>
std::optional<Record> SyncListStore<Record>::record(const SyncUuid& id) const {
  for (const auto& item : items_)
    if (auto* r = asRecord(item); r && r->id() == id) return *r;
  return std::nullopt;
}

template <class Record>
void SyncListStore<Record>::upsert(const Record& record) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) {
    auto* r = asRecord(item);
    return r && r->id() == record.id();
  });
  if (it != items_.end()) *it = record;
  else items_.push_back(record);
  persist();
  emit syncChanged();
}

template <class Record>
void SyncListStore<Record>::remove(const SyncUuid& id) {
  std::erase_if(items_, [&](const Item& item) {
    auto* r = asRecord(item);
    return r && r->id() == id;
  });
  persist();
  emit syncChanged();
}

template <class Record>
void SyncListStore<Record>::keepUnreadable() {
  if (!unreadablePending_) return;
  unreadablePending_ = false;
  const QString aside = key_ + QStringLiteral(".unreadable");
  defaults_->set(aside, defaults_->object(key_));
}

template <class Record>
void SyncListStore<Record>::persist() {
  keepUnreadable();
  defaults_->set(key_, QByteArray::fromStdString(SyncCoding::encodeList<Record>(items_)));
}

template <class Record>
std::optional<std::string> SyncListStore<Record>::exportForSync() const {
  if (items_.empty()) return std::nullopt;
  return SyncCoding::encodeList<Record>(items_);
}

template <class Record>
std::expected<void, JSONError> SyncListStore<Record>::importForSync(std::string_view data) {
  auto list = SyncCoding::decodeList<Record>(data);
  if (!list) return std::unexpected(list.error());
  items_ = std::move(*list);
  persist();
  emit syncChanged();
  return {};
}

template <class Record>
std::expected<std::string, JSONError> SyncListStore<Record>::normalizeForSync(std::string_view data) const {
  auto list = SyncCoding::decodeList<Record>(data);
  if (!list) return std::unexpected(list.error());
  return SyncCoding::encodeList<Record>(*list);
}

template class SyncListStore<SyncHost>;
template class SyncListStore<Script>;
