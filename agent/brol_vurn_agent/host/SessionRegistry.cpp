/*
 * Holds the list of open viewers; each change is made to the vector before remotesChanged() is
 * emitted, so a slot reading remotes() sees the new state.
 */
#include "host/SessionRegistry.hpp"

#include <algorithm>
#include <utility>

SessionRegistry::SessionRegistry(QObject* parent) : QObject(parent) {}

SessionRegistry::~SessionRegistry() = default;

void SessionRegistry::setRemotes(std::vector<Entry> remotes) {
  remotes_ = std::move(remotes);
  emit remotesChanged();
}

void SessionRegistry::add(Entry entry) {
  remotes_.push_back(std::move(entry));
  emit remotesChanged();
}

void SessionRegistry::remove(const QUuid& id) {
  const auto removed = std::erase_if(remotes_, [&](const Entry& e) { return e.id == id; });
  if (removed > 0) emit remotesChanged();
}
