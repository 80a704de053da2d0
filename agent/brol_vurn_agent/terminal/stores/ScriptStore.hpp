#pragma once
// The saved scripts of the terminal client, kept under "scripts.v1" and synchronised as
// the namespace "scripts".
#include "terminal/stores/SyncListStore.hpp"

class ScriptStore final : public SyncListStore<Script> {
 public:
  static constexpr const char* kKey = "scripts.v1";
  static constexpr const char* kNamespace = "scripts";

  explicit ScriptStore(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr)
      : SyncListStore(std::move(defaults), QString::fromLatin1(kKey), kNamespace, parent) {}

  std::vector<Script> scripts() const { return records(); }
  std::optional<Script> script(const SyncUuid& id) const { return record(id); }
};
