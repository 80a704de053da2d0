/*
 * Shows one terminal tab: a toolbar, a bar for the ended connection and the terminal pane below
 * them. State flows one way: clicks and keys change the session or the settings, and their change
 * signals lead back to refreshSession(), refreshSettings() and rebuildSnippets(), which update the
 * widgets. The two bars can be thrown away and built again, as on a change of language, while the
 * pane lives as long as the view. Building a bar only creates its widgets, so the three refresh
 * methods have to run afterwards. Closing and splitting are left to the callbacks given to the
 * constructor.
 */
#include "terminal/TerminalDetail.hpp"

#include <QActionGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "terminal/TerminalPane.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Discard.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

// A bar of the tab view: its content on a flat fill.
class DetailBarFill : public QWidget {
 public:
  explicit DetailBarFill(std::function<QColor(const QPalette&)> fill) : fill_(std::move(fill)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colour is worked out from the palette at each paint, so a new palette shows without
    // building the bar again.
    p.fillRect(rect(), fill_(palette()));
  }

 private:
  std::function<QColor(const QPalette&)> fill_;
};

constexpr int kDetailSymbolSide = 16;

QHBoxLayout* detailBarRow(QWidget* bar) {
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  return row;
}

// A menu entry shows `text` as written ("&" is not a mnemonic).
QString detailMenuText(const QString& text) {
  QString out = text;
  // Qt menus take a single "&" as the mark of a mnemonic and draw "&&" as one: "build & run"
  // becomes "build && run" and is shown as "build & run".
  return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// With Shift in each of these, plain Ctrl+F, Ctrl+D and Ctrl+W stay free for the program in the
// terminal. The tooltips in buildToolbar() spell the keys out by hand, so a change here needs one
// there.
QKeySequence TerminalDetail::findShortcut() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F); }
QKeySequence TerminalDetail::splitShortcut() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D); }
QKeySequence TerminalDetail::splitBelowShortcut() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::ALT | Qt::Key_D); }
QKeySequence TerminalDetail::closeShortcut() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W); }

TerminalDetail::TerminalDetail(TerminalSession* session, std::shared_ptr<TerminalSettings> settings,
                               std::shared_ptr<ScriptStore> scripts, std::function<void()> onClose, SplitAction onSplit,
                               QWidget* parent)
    : QWidget(parent),
      session_(session),
      settings_(std::move(settings)),
      scripts_(std::move(scripts)),
      onClose_(std::move(onClose)),
      onSplit_(std::move(onSplit)) {
  setObjectName(QStringLiteral("TerminalDetail"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The build methods read session_, settings_ and onSplit_, which the initialiser list has
  // already set.
  toolbar_ = buildToolbar();
  column->addWidget(toolbar_);
  column->addWidget(new GlassRowDivider);
  reconnectBar_ = buildReconnectBar();
  column->addWidget(reconnectBar_);
  reconnectDivider_ = new GlassRowDivider;
  column->addWidget(reconnectDivider_);
  // Made before the first refreshSettings(), which uses it without a null check, as showEvent()
  // does.
  pane_ = new TerminalPane(session);
  column->addWidget(pane_, 1);
  // Focus given to the tab view goes to its terminal.
  setFocusProxy(pane_);

  auto shortcut = [this](const QKeySequence& keys, const char* name, std::function<void()> action) {
    auto* s = new QShortcut(keys, this);
    s->setObjectName(QString::fromLatin1(name));
    // The keys act only while the focus is in this view or one of its children. With two split
    // views in a window, a wider context would make the same keys ambiguous and neither shortcut
    // would be activated.
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, std::move(action));
  };
  shortcut(findShortcut(), "findShortcut", [this] {
    if (session_) session_->showFind();
  });
  shortcut(closeShortcut(), "closeShortcut", [this] { requestClose(); });
  // Without a split action neither the shortcuts nor the toolbar buttons for it are made.
  if (onSplit_) {
    shortcut(splitShortcut(), "splitShortcut", [this] { requestSplit(false); });
    shortcut(splitBelowShortcut(), "splitBelowShortcut", [this] { requestSplit(true); });
  }

  // Session, settings and scripts may each be absent. The connections have this view as their
  // receiver, so Qt ends them with it.
  if (session_) connect(session_.data(), &TerminalSession::changed, this, &TerminalDetail::refreshSession);
  if (settings_) connect(settings_.get(), &TerminalSettings::changed, this, &TerminalDetail::refreshSettings);
  if (scripts_) connect(scripts_.get(), &SyncableStore::syncChanged, this, &TerminalDetail::rebuildSnippets);
  // The signals report later changes only; these calls fill in the state at the start.
  rebuildSnippets();
  refreshSession();
  refreshSettings();
}

TerminalDetail::~TerminalDetail() = default;

void TerminalDetail::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // The bars and their menus are built again in the new language; the terminal stays.
  auto replace = [this](QWidget*& bar, QWidget* next) {
    // replaceWidget() returns the layout item of the old widget, which is the caller's to delete;
    // the old widget itself lives on until it is discarded below. The call also makes `next` a
    // child of this view, so it has to come before setVisible(), which would otherwise open the
    // bar as a window of its own.
    delete layout()->replaceWidget(bar, next);
    // isVisibleTo() tells whether the bar would show if this view did. isVisible() would be false
    // for both bars in a hidden tab, and the new toolbar would then stay hidden when the tab comes
    // back.
    next->setVisible(bar->isVisibleTo(this));
    discardWidget(bar);
    bar = next;
  };
  // The new bar is built before replace() runs, so title_, snippetMenu_ and the other members
  // already point into it when the old one goes.
  replace(toolbar_, buildToolbar());
  replace(reconnectBar_, buildReconnectBar());
  // The new bars start with an empty title, font size and snippet menu, and need the same three
  // calls as in the constructor.
  rebuildSnippets();
  refreshSession();
  refreshSettings();
}

QToolButton* TerminalDetail::toolButton(const QString& symbol, const QString& help, const char* name) {
  auto* b = new QToolButton;
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoRaise(true);
  // A click leaves the keyboard focus in the terminal, so typing goes on without another click
  // there.
  b->setFocusPolicy(Qt::NoFocus);
  b->setIcon(SymbolIcon::icon(symbol, palette().color(QPalette::ButtonText)));
  b->setIconSize(QSize(kDetailSymbolSide, kDetailSymbolSide));
  b->setToolTip(help);
  // The button shows just an icon, so the tooltip text also serves as its name for screen readers.
  b->setAccessibleName(help);
  return b;
}

QWidget* TerminalDetail::buildToolbar() {
  auto* bar = new DetailBarFill([](const QPalette& p) { return Glass::regularMaterial(p); });
  bar->setObjectName(QStringLiteral("toolbar"));
  auto* row = detailBarRow(bar);

  stateIcon_ = new QLabel;
  stateIcon_->setObjectName(QStringLiteral("stateIcon"));
  row->addWidget(stateIcon_);
  title_ = new ElidedLabel(QString(), TextStyle::callout);
  title_->setObjectName(QStringLiteral("title"));
  QFont titleFont = title_->font();
  titleFont.setWeight(QFont::Medium);
  title_->setFont(titleFont);
  // The title alone has a stretch factor, so it takes the spare width and keeps the buttons at the
  // right end.
  row->addWidget(title_, 1);
  row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));

  snippetButton_ = toolButton(QStringLiteral("text.badge.plus"), L("插入命令片段"), "snippetMenu");
  // QToolButton::setMenu() does not take ownership. As a child of the button the menu goes away
  // with the old toolbar when the language changes.
  snippetMenu_ = new QMenu(snippetButton_);
  snippetMenu_->setObjectName(QStringLiteral("snippetMenuItems"));
  snippetButton_->setMenu(snippetMenu_);
  snippetButton_->setPopupMode(QToolButton::InstantPopup);
  row->addWidget(snippetButton_);

  auto* search = toolButton(QStringLiteral("magnifyingglass"), L("搜索（Ctrl+Shift+F）"), "search");
  connect(search, &QToolButton::clicked, this, [this] {
    if (session_) session_->showFind();
  });
  row->addWidget(search);

  auto* sizes = new QHBoxLayout;
  sizes->setSpacing(2);
  auto* smaller = toolButton(QStringLiteral("textformat.size.smaller"), L("缩小字体"), "fontSmaller");
  connect(smaller, &QToolButton::clicked, this, [this] { changeFontSize(-1); });
  sizes->addWidget(smaller);
  fontSize_ = new QLabel;
  fontSize_->setObjectName(QStringLiteral("fontSize"));
  applyTextStyle(fontSize_, TextStyle::caption);
  fontSize_->setMinimumWidth(18);
  fontSize_->setAlignment(Qt::AlignCenter);
  sizes->addWidget(fontSize_);
  auto* larger = toolButton(QStringLiteral("textformat.size.larger"), L("放大字体"), "fontLarger");
  connect(larger, &QToolButton::clicked, this, [this] { changeFontSize(+1); });
  sizes->addWidget(larger);
  row->addLayout(sizes);

  appearanceButton_ = toolButton(QStringLiteral("textformat"), L("终端外观"), "appearanceMenu");
  appearanceMenu_ = new QMenu(appearanceButton_);
  appearanceMenu_->setObjectName(QStringLiteral("appearanceMenuItems"));
  appearanceButton_->setMenu(appearanceMenu_);
  appearanceButton_->setPopupMode(QToolButton::InstantPopup);
  // Adds to appearanceMenu_, which therefore has to be the new menu by now.
  buildAppearanceMenu();
  row->addWidget(appearanceButton_);

  if (onSplit_) {
    auto* side = toolButton(QStringLiteral("rectangle.split.2x1"), L("左右分屏（Ctrl+Shift+D）"), "splitSideBySide");
    connect(side, &QToolButton::clicked, this, [this] { requestSplit(false); });
    row->addWidget(side);
    auto* below = toolButton(QStringLiteral("rectangle.split.1x2"), L("上下分屏（Ctrl+Alt+Shift+D）"), "splitStacked");
    connect(below, &QToolButton::clicked, this, [this] { requestSplit(true); });
    row->addWidget(below);
  }

  auto* close = toolButton(QStringLiteral("xmark.circle.fill"), L("关闭连接（Ctrl+Shift+W）"), "close");
  // Replaces the icon from toolButton() with one in the secondary text colour.
  close->setIcon(SymbolIcon::icon(QStringLiteral("xmark.circle.fill"), kitTextColor(palette(), TextTone::secondary)));
  connect(close, &QToolButton::clicked, this, [this] { requestClose(); });
  row->addWidget(close);
  return bar;
}

QWidget* TerminalDetail::buildReconnectBar() {
  auto* bar = new DetailBarFill([](const QPalette&) { return SystemColor::withOpacity(SystemColor::orange(), 0.12); });
  bar->setObjectName(QStringLiteral("reconnectBar"));
  auto* row = detailBarRow(bar);
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("reconnectIcon"));
  icon->setPixmap(SymbolIcon::pixmap(QStringLiteral("bolt.horizontal.circle"), kDetailSymbolSide, SystemColor::orange(),
                                     devicePixelRatioF()));
  row->addWidget(icon);
  auto* text = kitLabel(L("连接已断开"), TextStyle::callout);
  text->setObjectName(QStringLiteral("reconnectText"));
  row->addWidget(text);
  row->addStretch(1);
  // Decided when the bar is built: a local tab gets the message without the button.
  if (session_ && session_->spec().isSsh()) {
    auto* button = new QPushButton(L("重连"));
    button->setObjectName(QStringLiteral("reconnect"));
    button->setAccessibleName(L("重连"));
    button->setFocusPolicy(Qt::NoFocus);
    // In a dialog a push button is auto-default and could be pressed by Enter; this one is to
    // react to clicks alone.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, &TerminalDetail::reconnect);
    row->addWidget(button);
  }
  return bar;
}

// Both may take this tab view away: they run once the click or key is handled, and not
// at all when the view is gone by then.
void TerminalDetail::requestClose() {
  QMetaObject::invokeMethod(this, [this] {
    if (onClose_) onClose_();
  }, Qt::QueuedConnection);
}

// `vertical` is true for the stacked split (one terminal above the other) and false for side by
// side.
void TerminalDetail::requestSplit(bool vertical) {
  QMetaObject::invokeMethod(this, [this, vertical] {
    if (onSplit_) onSplit_(vertical);
  }, Qt::QueuedConnection);
}

void TerminalDetail::refreshSession() {
  // A missing session counts as not live: the icon is grey, the title empty and the reconnect bar
  // shown.
  const bool live = session_ && session_->isLive();
  const bool ssh = session_ && session_->spec().isSsh();
  const QColor tint = live ? SystemColor::green() : kitTextColor(palette(), TextTone::secondary);
  stateIcon_->setPixmap(SymbolIcon::pixmap(ssh ? QStringLiteral("terminal") : QStringLiteral("apple.terminal"),
                                           kDetailSymbolSide, tint, devicePixelRatioF()));
  stateIcon_->setProperty("live", live);
  const QString title = session_ ? session_->title() : QString();
  title_->setText(title);
  // Matches runSnippet(), which sends nothing to a session that is not live. Whether the button is
  // visible is a separate matter, settled by rebuildSnippets().
  snippetButton_->setEnabled(live);
  // From the end of the child until a launch makes it live again.
  reconnectBar_->setVisible(!live);
  // Hidden together with the bar, as it would otherwise lie directly under the toolbar's own
  // divider and double the line.
  reconnectDivider_->setVisible(!live);
}

void TerminalDetail::refreshSettings() {
  if (!settings_) return;
  // Just the label drops the fraction: a size of 12.5 reads "12", and the settings keep 12.5.
  fontSize_->setText(QString::number(static_cast<qint64>(std::trunc(settings_->fontSize()))));
  fontSize_->setAccessibleName(fontSize_->text());
  refreshAppearanceMenu();
  pane_->refresh();
}

void TerminalDetail::changeFontSize(double delta) {
  // Steps from the exact size, not the number shown: 12.5 plus 1 asks for 13.5, which reads "13".
  // The label is not touched here; it follows when the settings report the change.
  if (settings_) settings_->setFontSize(settings_->fontSize() + delta);
}

void TerminalDetail::rebuildSnippets() {
  // clear() also deletes the actions the menu owns, and their connections with them, so no entry
  // of an earlier list can still fire.
  snippetMenu_->clear();
  const std::vector<Script> scripts = scripts_ ? scripts_->scripts() : std::vector<Script>{};
  for (const Script& script : scripts) {
    const QString name = script.name.empty() ? L("未命名脚本") : QString::fromStdString(script.name);
    QAction* a = snippetMenu_->addAction(detailMenuText(name));
    // The ID, because names may be empty or occur twice.
    a->setObjectName(QString::fromStdString(script.id().text()));
    // Keeps the ID rather than the script, so a click sends the text the store holds at that
    // moment.
    connect(a, &QAction::triggered, this, [this, id = script.id()] { runSnippet(id); });
  }
  snippetButton_->setVisible(!scripts.empty());
}

void TerminalDetail::runSnippet(const SyncUuid& scriptId) {
  // Checked again at the click, since the session may have ended while the menu was open.
  if (!session_ || !session_->isLive() || session_->view() == nullptr || !scripts_) return;
  const std::optional<Script> script = scripts_->script(scriptId);
  // The script may have been deleted since the menu was filled; then nothing is sent.
  if (!script) return;
  // The content goes out as stored, with no line end added here: a script "ls" without one sends
  // just those two characters.
  session_->view()->send(script->content);
}

void TerminalDetail::reconnect() {
  // A live session is not launched a second time, and one the user closed stays closed even though
  // the bar is shown for it.
  if (session_ && !session_->isLive() && !session_->userClosed()) session_->launch();
}

void TerminalDetail::buildAppearanceMenu() {
  if (!settings_) return;
  // The menu's handlers capture this copy of the shared pointer, so they do not depend on the
  // settings_ member.
  const std::shared_ptr<TerminalSettings> settings = settings_;

  QMenu* themes = appearanceMenu_->addMenu(L("主题"));
  themes->setObjectName(QStringLiteral("theme"));
  // An action group is exclusive by default: choosing one entry unticks the others. As a child of
  // the submenu it goes away with it.
  auto* themeGroup = new QActionGroup(themes);
  for (MacTerminalTheme theme : terminal_theme::allCases()) {
    QString label;
    // There is no default case, so a compiler that checks enum switches can point out a theme
    // without a label; its entry would be blank.
    switch (theme) {
      case MacTerminalTheme::normal: label = L("普通"); break;
      case MacTerminalTheme::dark: label = L("深色"); break;
      case MacTerminalTheme::solarizedDark: label = QStringLiteral("Solarized Dark"); break;
      case MacTerminalTheme::light: label = L("浅色"); break;
      case MacTerminalTheme::highContrast: label = L("高对比度"); break;
    }
    QAction* a = themes->addAction(label);
    // refreshAppearanceMenu() finds the entries by these object names, so both methods have to use
    // the same ones.
    a->setObjectName(terminal_theme::rawValue(theme));
    a->setCheckable(true);
    a->setChecked(settings->theme() == theme);
    themeGroup->addAction(a);
    // triggered() comes from a choice by the user, not from setChecked(), so updating the ticks
    // never sets the theme.
    connect(a, &QAction::triggered, this, [settings, theme] { settings->setTheme(theme); });
  }

  QMenu* fonts = appearanceMenu_->addMenu(L("字体"));
  fonts->setObjectName(QStringLiteral("font"));
  auto* fontGroup = new QActionGroup(fonts);
  for (const TerminalSettings::FontChoice& choice : TerminalSettings::fontChoices()) {
    QAction* a = fonts->addAction(detailMenuText(choice.label));
    // The choice with an empty name gets "system" as its object name, so that it can be looked up;
    // refreshAppearanceMenu() makes the same substitution.
    a->setObjectName(choice.name.isEmpty() ? QStringLiteral("system") : choice.name);
    a->setCheckable(true);
    a->setChecked(settings->effectiveFontName() == choice.name);
    fontGroup->addAction(a);
    connect(a, &QAction::triggered, this, [settings, name = choice.name] { settings->setFontName(name); });
  }

  appearanceMenu_->addSeparator();
  auto addSwitch = [this](const QString& text, const char* name, bool on, std::function<void(bool)> set) {
    QAction* a = appearanceMenu_->addAction(detailMenuText(text));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
    a->setChecked(on);
    // Unlike triggered(), toggled() also fires on setChecked(). The initial state is therefore set
    // before connecting, and refreshAppearanceMenu() blocks the signals.
    connect(a, &QAction::toggled, this, std::move(set));
  };
  addSwitch(L("鼠标上报（vim/tmux）"), "mouseReporting", settings->mouseReporting(),
            [settings](bool on) { settings->setMouseReporting(on); });
  addSwitch(L("Alt 作为 Meta 键"), "optionAsMeta", settings->optionAsMeta(),
            [settings](bool on) { settings->setOptionAsMeta(on); });
  addSwitch(L("断线自动重连"), "autoReconnect", settings->autoReconnect(),
            [settings](bool on) { settings->setAutoReconnect(on); });
}

void TerminalDetail::refreshAppearanceMenu() {
  if (!settings_) return;
  auto check = [](QMenu* menu, const QString& name, bool on) {
    // The search is recursive and so reaches the entries of the submenus too. Themes, fonts and
    // switches share one set of names here: two entries with the same name would be ticked
    // together.
    for (QAction* a : menu->findChildren<QAction*>(name)) {
      // Without this, ticking a switch would emit toggled() and write the value back into the
      // settings it was just read from.
      const QSignalBlocker quiet(a);
      a->setChecked(on);
    }
  };
  // Each entry is set on or off in its own right, because with signals blocked the action group is
  // not told to untick the others.
  for (MacTerminalTheme theme : terminal_theme::allCases())
    check(appearanceMenu_, terminal_theme::rawValue(theme), settings_->theme() == theme);
  for (const TerminalSettings::FontChoice& choice : TerminalSettings::fontChoices())
    check(appearanceMenu_, choice.name.isEmpty() ? QStringLiteral("system") : choice.name,
          settings_->effectiveFontName() == choice.name);
  check(appearanceMenu_, QStringLiteral("mouseReporting"), settings_->mouseReporting());
  check(appearanceMenu_, QStringLiteral("optionAsMeta"), settings_->optionAsMeta());
  check(appearanceMenu_, QStringLiteral("autoReconnect"), settings_->autoReconnect());
}

void TerminalDetail::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The view may have been shown by another pane meanwhile: take it back.
  pane_->attach();
}
