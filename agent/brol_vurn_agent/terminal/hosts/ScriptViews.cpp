/*
 * Draws the stored scripts as cards and edits one at a time in a window-modal sheet. The card list
 * rebuilds itself whole from the store whenever the store signals a change, so saving and deleting
 * only touch the store and the cards follow. Edits go to a private copy inside the dialog, which
 * reaches the store through a callback when the user saves. The page joins the two: its toolbar
 * button, the empty-state button and the cards' edit actions all end in one function that allows a
 * single open editor.
 */
#include "terminal/hosts/ScriptViews.hpp"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "terminal/hosts/CardWidgets.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// Dynamic property holding a card's script id as text. card() writes it and eventFilter() reads it
// back, so one filter on the list serves every card.
const char* const kScriptIdProperty = "scriptId";

// Seconds since 2001-01-01 00:00:00 UTC.
double scriptTimeNow() {
  // Built once, on first use. Milliseconds are divided as a double to keep the fraction: 90500 ms
  // after the epoch gives 90.5.
  static const QDateTime epoch2001(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
  return static_cast<double>(epoch2001.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
}

}  // namespace

Script blankScript() { return Script(SyncUuid::random(), "", "", scriptTimeNow()); }

ScriptCardList::ScriptCardList(std::shared_ptr<ScriptStore> store,
                               std::optional<Binding<std::optional<SyncUuid>>> selection,
                               std::function<void(const Script&)> onEdit, std::function<void()> onAdd, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), selection_(std::move(selection)), onEdit_(std::move(onEdit)),
      onAdd_(std::move(onAdd)) {
  setObjectName(QStringLiteral("ScriptCardList"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  connect(store_.get(), &SyncableStore::syncChanged, this, &ScriptCardList::rebuild);
  // The first build needs layout_, so it comes after the layout is made.
  rebuild();
  // The cards compose some of their texts: they are built again.
  followLanguageChanges(this, [this] { rebuild(); });
}

// Replaces the whole content widget instead of patching cards. It runs on store changes, language
// changes and clicks that alter the selection; a selection changed elsewhere shows only at the
// next rebuild.
void ScriptCardList::rebuild() {
  if (content_) retireWidget(content_);
  const auto scripts = store_->scripts();
  if (scripts.empty()) {
    content_ = cardEmptyState(QStringLiteral("doc.plaintext"), L("脚本"),
                              L("连接后自动运行的脚本（如 tmux new -A -s m）；与 iOS 同步。"),
                              onAdd_ ? L("新建脚本") : QString(), onAdd_);
  } else {
    std::vector<QWidget*> cards;
    for (const auto& s : scripts) cards.push_back(card(s));
    content_ = cardScrollColumn(cards);
  }
  layout_->addWidget(content_);
}

QWidget* ScriptCardList::card(const Script& script) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  if (selection_) {
    // An empty selection equals no id, so every card then gets the hollow circle.
    const bool chosen = selection_->get() == std::optional<SyncUuid>(script.id());
    auto* mark = chosen ? new SymbolView(QStringLiteral("checkmark.circle.fill"), 18, Glass::accent())
                        : new SymbolView(QStringLiteral("circle"), 18, TextTone::secondary);
    mark->setObjectName(chosen ? QStringLiteral("selected") : QStringLiteral("unselected"));
    h->addWidget(mark);
  }
  h->addWidget(cardSymbol(QStringLiteral("doc.plaintext")));
  const QString name = script.name.empty() ? L("未命名脚本") : QString::fromStdString(script.name);
  h->addLayout(cardTexts(name, QString::fromStdString(script.content), 2), 1);
  auto* edit = cardButton(L("编辑"), QStringLiteral("edit"));
  // The script is captured by value, because the reference points into the list local to
  // rebuild(), which is gone by the time of a click.
  connect(edit, &QPushButton::clicked, this, [this, script] {
    if (onEdit_) onEdit_(script);
  });
  h->addWidget(edit);
  auto* card = glassCard(row, 14, 16);
  card->setObjectName(QStringLiteral("scriptCard"));
  card->setAccessibleName(name);
  card->setProperty(kScriptIdProperty, QString::fromStdString(script.id().text()));
  card->installEventFilter(this);
  card->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(card, &QWidget::customContextMenuRequested, this, [this, card, script](const QPoint& at) {
    QMenu* menu = contextMenu(script, card);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(card->mapToGlobal(at));
  });
  return card;
}

// Watches the cards for a left-button release. Clicks on the edit button do not arrive here, since
// a button accepts its own mouse events. The event is passed on, not consumed. clickCard() may
// rebuild the list while Qt is still delivering this event to the card, so retireWidget() must not
// destroy a card on the spot.
bool ScriptCardList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (auto id = SyncUuid::parse(watched->property(kScriptIdProperty).toString().toStdString())) clickCard(*id);
  }
  return QWidget::eventFilter(watched, event);
}

// Without a selection binding, a click does nothing. With A chosen, clicking A clears the choice
// and clicking B moves it to B; the rebuild then redraws the marks.
void ScriptCardList::clickCard(const SyncUuid& id) {
  if (!selection_) return;
  if (selection_->get() == std::optional<SyncUuid>(id)) selection_->set(std::nullopt);
  else selection_->set(id);
  rebuild();
}

QMenu* ScriptCardList::contextMenu(const Script& script, QWidget* parent) {
  auto* menu = new QMenu(parent);
  connect(menu->addAction(L("编辑…")), &QAction::triggered, this, [this, script] {
    if (onEdit_) onEdit_(script);
  });
  menu->addSeparator();
  // Holds the store and the id themselves, so the action needs neither the script reference nor
  // the card. The card disappears through the store's change signal, not from here.
  connect(menu->addAction(L("删除")), &QAction::triggered, this,
          [store = store_, id = script.id()] { store->remove(id); });
  return menu;
}

ScriptEditor::ScriptEditor(Script script, std::function<void(const Script&)> onSave, QWidget* parent)
    : QDialog(parent), script_(std::move(script)), onSave_(std::move(onSave)) {
  setObjectName(QStringLiteral("ScriptEditor"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  title_ = kitLabel(title(), TextStyle::headline);
  title_->setObjectName(QStringLiteral("title"));
  column->addWidget(title_);
  auto* name = new QLineEdit(QString::fromStdString(script_.name));
  name->setObjectName(QStringLiteral("name"));
  name->setPlaceholderText(L("名称"));
  name->setAccessibleName(L("名称"));
  // No refresh() here: the title and the save button depend on the content alone.
  connect(name, &QLineEdit::textEdited, this, [this](const QString& t) { script_.name = t.toStdString(); });
  column->addWidget(name);
  auto* content = new QPlainTextEdit(QString::fromStdString(script_.content));
  content->setObjectName(QStringLiteral("content"));
  QFont mono = content->font();
  mono.setFamily(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  content->setFont(mono);
  content->setMinimumHeight(160);
  // Connected after the initial text is set, because refresh() uses saveButton_, which is only
  // created further down.
  connect(content, &QPlainTextEdit::textChanged, this, [this, content] {
    script_.content = content->toPlainText().toStdString();
    refresh();
  });
  column->addWidget(content);
  auto* buttons = new QHBoxLayout;
  saveButton_ = addSheetButtons(buttons, this, [this] { save(); });
  column->addLayout(buttons);
  refresh();
  followLanguageChanges(this, [this] { refresh(); });
}

// Returns at once, as open() does not block. The editor deletes itself on closing, so a caller
// that keeps the pointer needs a guarded one. The callback shares ownership of the store, which
// keeps it alive as long as the editor.
ScriptEditor* ScriptEditor::openOver(QWidget* parent, const Script& script, std::shared_ptr<ScriptStore> store) {
  auto* editor = new ScriptEditor(script, [store](const Script& s) { store->upsert(s); }, parent);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  editor->open();
  return editor;
}

// Follows the text as it is typed: emptying an existing script turns the title back to the one for
// a new script.
QString ScriptEditor::title() const { return script_.content.empty() ? L("新建脚本") : L("编辑脚本"); }

// Trimming is for this test only; the text is saved as typed. A single space gives the editing
// title but leaves saving disabled.
bool ScriptEditor::canSave() const { return !QString::fromStdString(script_.content).trimmed().isEmpty(); }

void ScriptEditor::refresh() {
  title_->setText(title());
  title_->setAccessibleName(title());
  setWindowTitle(title());
  saveButton_->setEnabled(canSave());
}

// Checks again because it is public and can be called without the button. The copy is handed on
// before the dialog closes.
void ScriptEditor::save() {
  if (!canSave()) return;
  if (onSave_) onSave_(script_);
  accept();
}

ScriptsPane::ScriptsPane(std::shared_ptr<ScriptStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("ScriptsPane"));
  setWindowTitle(L("脚本"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(paneToolbar(this, QStringLiteral("addScript"), L("新建脚本"), [this] { addScript(); }));
  // No selection binding makes this a plain list, where clicking a card chooses nothing.
  list_ = new ScriptCardList(
      store_, std::nullopt, [this](const Script& s) { edit(s); }, [this] { addScript(); });
  column->addWidget(list_, 1);
}

// While an editor is open, further requests are ignored, even for another script. editor_ is a
// QPointer, so it turns null when the closed editor is deleted and the next request goes through.
void ScriptsPane::edit(const Script& script) {
  if (editor_) return;
  editor_ = ScriptEditor::openOver(this, script, store_);
}

// The blank script exists only in the editor; cancelling leaves no trace in the store.
void ScriptsPane::addScript() { edit(blankScript()); }
