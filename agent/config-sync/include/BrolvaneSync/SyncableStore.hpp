#pragma once
// What a local store offers to be synchronised with one configuration document.
#include <QObject>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "BrolvaneSync/JSONValue.hpp"

class SyncableStore : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // The namespace (document name) of this store, one of allNamespaces().
  virtual std::string syncNamespace() const = 0;
  // The whole content as the document's JSON body; none when there is nothing to send.
  virtual std::optional<std::string> exportForSync() const = 0;
  // Replaces the whole content by the decoded body and persists it. A body that does not
  // decode changes nothing and gives the decoding error.
  virtual std::expected<void, JSONError> importForSync(std::string_view data) = 0;
  // The body decoded and encoded again in this store's own form; nothing is stored.
  virtual std::expected<std::string, JSONError> normalizeForSync(std::string_view data) const = 0;

 signals:
  // Once for every change of the content, emitted after the new content is in place.
  void syncChanged();
};
