#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/clipboard/Clipboard.hpp"

void QtClipboard::setText(const QString& text) {
  // New data replaces every format the clipboard held, not only the text.
  auto* data = new QMimeData;
  data->setText(text);
  QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

QString QtClipboard::text() const { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }
