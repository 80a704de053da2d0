#pragma once
// The small builders the panel's pages share: text fields, buttons, rows, tinted labels,
// the port grammar, and the owner check in front of guarded actions.
//
// A page is a PanelPart over the one AgentState. It re-reads the state on changed(), keeps
// the view state the panel keeps for it (typed input, drafts), and never writes a
// setting except through the state's operations.
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "panel/PanelPages.hpp"
#include "ui/kit/Glass.hpp"

class AgentState;
class Clipboard;
class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class UrlOpener;
class UserDefaults;

namespace panel {

// Runs `then` after the owner confirmed who they are; refused, cancelled or no way to
// ask (no owner check) run nothing.
void guarded(const PanelServices& services, const QString& reason, std::function<void()> then);

// Leading and trailing spaces and tabs removed (line breaks stay).
QString trimmed(const QString& text);
// User-perceived characters (grapheme clusters).
int graphemeCount(const QString& text);

// The kit's fonts in the monospaced design.
QFont monoFont(TextStyle style);

// A push button with a text style; objectName and accessible name given.
QPushButton* button(const QString& text, TextStyle style = TextStyle::body, const QString& objectName = {});
// A borderless button.
QPushButton* plainButton(const QString& text, TextStyle style, const QString& objectName = {});
// A bordered line edit with a placeholder; monospaced caption font when `mono`.
QLineEdit* field(const QString& placeholder, bool mono, const QString& objectName = {});
// A row: flexible space then the buttons in order.
QHBoxLayout* trailingRow(std::initializer_list<QWidget*> buttons);
// Makes `b` the page's default button (Return).
void makeDefault(QPushButton* b);

}  // namespace panel

namespace panel {
// A label of a style in a fixed colour (plain text).
class QLabel* tintedLabel(const QString& text, TextStyle style, const QColor& color, bool wrap);
// A horizontal divider line.
QWidget* divider();
// Whether the port text is accepted: the port, else none (empty text: the default).
std::optional<uint16_t> parsePort(const QString& text, uint16_t fallback);
}  // namespace panel
