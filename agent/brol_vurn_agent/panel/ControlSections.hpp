#pragma once
// The window layout's control section (view-only or control, approval, access rules),
// its system section (virtual display, microphone, launch at login, power, lock-screen
// mode) and the two warning boxes of the connection area.
#include <functional>
#include <optional>
#include <vector>

#include "panel/PanelPages.hpp"

class WrappingLabel;
class AgentState;
class GlassToggleRow;
class QLabel;
class QVBoxLayout;
class SegmentedControl;

// Capture unusable: the remote picture will be black. X11 has no permission to grant,
// so the box only tells.
class ScreenWarningBox : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenWarningBox(AgentState& state, QWidget* parent = nullptr);
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  AgentState& state_;
  QLabel* text_;
  QWidget* spinner_;
};

// Input injection unusable: the remote side can only watch.
class InputWarningBox : public QWidget {
  Q_OBJECT
 public:
  explicit InputWarningBox(QWidget* parent = nullptr);
  // The view-only desktop's words, or the missing permission's.
  void refresh(bool desktopViewOnly);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  WrappingLabel* text_ = nullptr;
};

class ControlSection : public PanelPart {
  Q_OBJECT
 public:
  ControlSection(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  void refresh();
  SegmentedControl* controlPicker() const { return picker_; }

 private:
  AgentState& state_;
  SegmentedControl* picker_;
  QLabel* inputPrompt_;
  GlassToggleRow* approval_;
  QLabel* allowlistWarning_;
};

class SystemSection : public QWidget {
  Q_OBJECT
 public:
  SystemSection(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  void refresh();
  GlassToggleRow* row(const QString& objectName) const;

 private:
  AgentState& state_;
  bool virtualDisplaySupported_;
  std::vector<GlassToggleRow*> rows_;
  WrappingLabel* virtualDisplayNote_;
  WrappingLabel* clipboardNote_;
  std::optional<QString> clipboardReason_;
  QLabel* micError_ = nullptr;
  QLabel* lidWarning_;
  QLabel* lockScreenStatus_;
};
