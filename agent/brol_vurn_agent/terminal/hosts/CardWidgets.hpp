#pragma once
// Pieces shared by the host and script card lists: the scrolling column of cards, the
// empty state, the card's symbol, its two lines of text and its small buttons.
#include <QString>

#include <functional>
#include <vector>

class QBoxLayout;
class QDialog;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

// A vertical scroll area holding `cards`, spacing 12, padding 16, centred.
QWidget* cardScrollColumn(const std::vector<QWidget*>& cards);
// The empty state: a symbol, the label, the description and, when `buttonText` is not
// empty, a button calling `action`.
QWidget* cardEmptyState(const QString& symbol, const QString& label, const QString& description,
                        const QString& buttonText, std::function<void()> action);
// The accent-coloured symbol, 28 wide.
QWidget* cardSymbol(const QString& name);
// The title (headline) over the second line (caption, secondary; `maxLines` > 0 cuts it
// to that many lines, 0 shows one line).
QVBoxLayout* cardTexts(const QString& title, const QString& second, int maxLines);
// A small bordered button.
QPushButton* cardButton(const QString& text, const QString& objectName);
// Takes `widget` out of its parent at once (hidden, no longer a child) and deletes it
// when control is back in the event loop: safe from within its own signal handlers.
void retireWidget(QWidget* widget);
// A page's toolbar: one "plus" button at the trailing edge with `tooltip`.
QHBoxLayout* paneToolbar(QWidget* page, const QString& objectName, const QString& tooltip, std::function<void()> action);
// A sheet's footer: flexible space, "取消" (rejects `sheet`, Escape) and "保存" (default
// button, calls `save`). Returns the save button.
QPushButton* addSheetButtons(QBoxLayout* into, QDialog* sheet, std::function<void()> save);
