#pragma once
// The saved scripts as cards (a plain list or a single choice), the scripts page with
// its add button and editor sheet, and the script editor.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "BrolvaneSync/SyncRecords.hpp"
#include "ui/kit/Glass.hpp"

class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class ScriptStore;

// A new script as the editors create it: fresh id, empty name and content, created now.
Script blankScript();

class ScriptCardList : public QWidget {
  Q_OBJECT
 public:
  // `selection` given: selection mode (a click chooses a card, a second click clears).
  ScriptCardList(std::shared_ptr<ScriptStore> store, std::optional<Binding<std::optional<SyncUuid>>> selection,
                 std::function<void(const Script&)> onEdit, std::function<void()> onAdd, QWidget* parent = nullptr);

  // A click on the card of `id` (what a mouse press on the card does).
  void clickCard(const SyncUuid& id);
  QMenu* contextMenu(const Script& script, QWidget* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  QWidget* card(const Script& script);

  std::shared_ptr<ScriptStore> store_;
  std::optional<Binding<std::optional<SyncUuid>>> selection_;
  std::function<void(const Script&)> onEdit_;
  std::function<void()> onAdd_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
};

class ScriptEditor : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kWidth = 520;
  ScriptEditor(Script script, std::function<void(const Script&)> onSave, QWidget* parent = nullptr);
  // Opens an editor of `script` over `parent` whose "保存" upserts into `store`; it
  // deletes itself when closed.
  static ScriptEditor* openOver(QWidget* parent, const Script& script, std::shared_ptr<ScriptStore> store);

  const Script& script() const { return script_; }
  // "编辑脚本" when the content is not empty, else "新建脚本".
  QString title() const;
  // The content holds more than whitespace and newlines.
  bool canSave() const;
  void save();

 private:
  void refresh();

  Script script_;
  std::function<void(const Script&)> onSave_;
  QLabel* title_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

class ScriptsPane : public QWidget {
  Q_OBJECT
 public:
  explicit ScriptsPane(std::shared_ptr<ScriptStore> store, QWidget* parent = nullptr);
  ScriptCardList* cardList() const { return list_; }
  QWidget* editor() const { return editor_.data(); }
  void edit(const Script& script);
  // A new script: fresh id, empty name and content, created now.
  void addScript();

 private:
  std::shared_ptr<ScriptStore> store_;
  ScriptCardList* list_ = nullptr;
  QPointer<QWidget> editor_;
};
