#pragma once
// The panel's about page: product name, the version with its build identifier (a click
// copies both), and "好" back to the landing content.
#include "panel/PageSupport.hpp"

class QPushButton;

class AboutPage : public PanelPart {
  Q_OBJECT
 public:
  AboutPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  // The copied mark goes away each time the page is shown.
  void panelAppeared() override;

  // "0.9.0 (build)", what the version button copies.
  static QString versionText();
  bool copiedBuild() const { return copied_; }
  QPushButton* versionButton() const { return version_; }

 private:
  void refresh();

  PanelServices services_;
  bool copied_ = false;
  QPushButton* version_;
};
