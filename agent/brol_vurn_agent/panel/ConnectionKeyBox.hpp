#pragma once
// The connection key, large, in green: masked as six bullets until the owner reveals it,
// with buttons to renew it (when a random code is in use), reveal or hide it, and copy
// it. Revealing asks the owner check; so does copying while the key is masked (a copied
// key reaches the clipboard that viewers may share). The revealed state is one value for
// every key box (AgentState::keyRevealed).
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/kit/Glass.hpp"

class Clipboard;
class OwnerCheck;
class QToolButton;

class ConnectionKeyBox : public QWidget {
  Q_OBJECT
 public:
  struct Sizes {
    int fontSize;
    int minHeight;
    int verticalPadding;
  };
  static constexpr Sizes kFull{46, 92, 22};
  static constexpr Sizes kCompact{34, 64, 14};

  ConnectionKeyBox(QString key, bool canRotate, std::function<void()> onRotate, Binding<bool> revealed, bool compact,
                   std::shared_ptr<OwnerCheck> ownerCheck, std::shared_ptr<Clipboard> clipboard,
                   QWidget* parent = nullptr);

  void setKey(const QString& key);
  void setCanRotate(bool canRotate);
  const QString& key() const { return key_; }
  // The text drawn: the key, or six bullets while masked.
  QString shownText() const;
  // The letter spacing of the shown text, in pixels.
  qreal tracking() const;
  static qreal trackingFor(bool revealed, const QString& key);
  bool compact() const { return compact_; }

  void toggleReveal();
  void copyKey();
  void refresh();

  QToolButton* rotateButton() const { return rotate_; }
  QToolButton* revealButton() const { return reveal_; }
  QToolButton* copyButton() const { return copy_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QFont keyFont() const;
  void place();

  QString key_;
  bool canRotate_;
  std::function<void()> onRotate_;
  Binding<bool> revealed_;
  bool compact_;
  std::shared_ptr<OwnerCheck> ownerCheck_;
  std::shared_ptr<Clipboard> clipboard_;
  QToolButton* rotate_;
  QToolButton* reveal_;
  QToolButton* copy_;
};
