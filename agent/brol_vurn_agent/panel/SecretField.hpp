#pragma once
// A one-line field for a secret (connection key, relay secret, TURN API token): the text
// is masked, with an eye button that shows it. Showing a value that came from the stored
// settings needs the owner check; a value typed or generated here shows without asking.
// The field masks itself again when it is hidden.
#include <QWidget>
#include <memory>

class OwnerCheck;
class QLineEdit;
class QToolButton;

class SecretField : public QWidget {
  Q_OBJECT
 public:
  SecretField(std::shared_ptr<OwnerCheck> ownerCheck, QWidget* parent = nullptr);

  // A value from the stored settings: masked, showing it asks the owner.
  void setStoredText(const QString& text);
  // A value made here (generated): showing it asks nothing.
  void setGeneratedText(const QString& text);
  QString text() const;
  void setPlaceholderText(const QString& text);
  bool revealed() const;
  // Shows (asking the owner first when the text is a stored one) or masks.
  void toggleReveal();

  QLineEdit* lineEdit() const { return edit_; }
  QToolButton* eyeButton() const { return eye_; }

 signals:
  void textEdited(const QString& text);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void setRevealed(bool on);

  std::shared_ptr<OwnerCheck> ownerCheck_;
  QLineEdit* edit_;
  QToolButton* eye_;
  bool storedUnseen_ = false;  // the text is the stored one and the owner has not been asked
  bool revealed_ = false;
};
