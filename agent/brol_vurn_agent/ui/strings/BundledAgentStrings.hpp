#pragma once
// The bundled string table as the text lookup's table: the files are parsed at the first
// lookup that needs a translation, never when the UI stays in Chinese.
#include "ui/Localization.hpp"
#include "ui/strings/BundledStrings.hpp"

static_assert(std::is_same_v<AgentTexts, BundledTexts>, "the table's languages are the lookup's languages");

class BundledAgentStrings final : public AgentStringTable {
 public:
  const AgentTexts* find(const QString& key) const override {
    const BundledStringTable& table = bundledStringTable();
    const auto it = table.constFind(key);
    return it == table.cend() ? nullptr : &it.value();
  }
  const QString* keyOfTranslation(const QString& text) const override {
    const QHash<QString, QString>& keys = bundledTranslationKeys();
    const auto it = keys.constFind(text);
    return it == keys.cend() ? nullptr : &it.value();
  }
};
