#pragma once
// The general clipboard, for copy buttons: a copy replaces whatever it held with the
// text alone, as plain text.
#include <QString>

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void setText(const QString& text) = 0;
  virtual QString text() const = 0;
};

// The desktop's clipboard (X11 CLIPBOARD selection) through Qt. Main thread only.
class QtClipboard final : public Clipboard {
 public:
  void setText(const QString& text) override;
  QString text() const override;
};
