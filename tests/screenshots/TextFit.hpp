#pragma once
// Whether every fixed text of a window fits the room it has: labels (one line or
// wrapped), elided labels, push buttons, tool buttons with text, check boxes and radio
// buttons, as laid out now. Each text that does not fit is one line of the result.
#include <QString>
#include <QStringList>

class QWidget;

QStringList clippedTexts(QWidget& window);
