#pragma once
// The small panel under the tray icon: the remote-access switch with a status dot, the
// pairing QR code with a copy button, the connection key with a custom-key editor, and
// a footer that opens the main window, chooses the UI language, checks for updates and
// quits. 288 px wide. A change of the UI language builds it again in the new language.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QDialog>
#include <QWidget>
#include <optional>

#include "panel/PanelPages.hpp"
#include "panel/SecretField.hpp"

class AgentState;
class ConnectionKeyBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QrView;
class StatusDot;
class SwitchToggle;
class UpdateChecker;

class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 288;
  static constexpr int kQrSide = 150;

  MenuBarView(AgentState& state, PanelServices services, QWidget* parent = nullptr);
  ~MenuBarView() override;

  // The one pairing the panel shows.
  static std::optional<QString> menuPairing(const AgentState& state);
  static QColor statusColor(const AgentState& state);

  void refresh();
  // Shown: refreshes permissions, interfaces and the headless agent's status.
  void appear();
  // Opens the key editor (after the owner check).
  void openKeyEditor();

  UpdateChecker* updater() const { return updater_; }
  QrView* qrView() const { return qr_; }
  ConnectionKeyBox* keyBox() const { return keyBox_; }
  QDialog* keyEditor() const { return editor_.data(); }
  SecretField* keyEditorField() const { return editorField_.data(); }
  QToolButton* checkButton() const { return check_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  QString signature() const;
  void rebuildBody();

  AgentState& state_;
  PanelServices services_;
  UpdateChecker* updater_;
  QWidget* frame_ = nullptr;  // everything shown, built again on a language change
  StatusDot* dot_;
  SwitchToggle* toggle_;
  QLabel* failure_;           // why the switched-on service does not serve
  QLabel* lockScreenStatus_;  // the outcome of switching lock-screen mode on
  QVBoxLayout* bodyLayout_;
  QWidget* body_ = nullptr;
  QString shown_;
  QrView* qr_ = nullptr;
  ConnectionKeyBox* keyBox_ = nullptr;
  QPointer<QDialog> editor_;
  QPointer<SecretField> editorField_;
  QToolButton* check_;
};

// A frameless tool window holding a MenuBarView, shown at the tray icon (the cursor when
// the tray gives no geometry) and hidden when the application loses the focus it had
// while the panel was up, or the user presses Escape.
class MenuBarDropDown : public QWidget {
  Q_OBJECT
 public:
  MenuBarDropDown(AgentState& state, PanelServices services, QWidget* parent = nullptr);
  // Shows the panel below (or above) the icon's rectangle, or hides it when shown.
  void toggleAt(const QRect& iconGeometry);
  MenuBarView* view() const { return view_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  MenuBarView* view_;
  bool focusedSinceShown_ = false;
};
