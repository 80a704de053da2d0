#pragma once
// The main window's about destination: the application icon, the product name, the
// version with its build identifier (a click copies "0.9.0 (build)"), and an update
// section with a checker of its own that checks only when asked, and the UI language.
#include <QWidget>

#include "panel/PanelPages.hpp"

class AgentState;
class QLabel;
class QPushButton;
class QVBoxLayout;
class UpdateChecker;
class WrappingLabel;

// The application icon at 96 × 96 with rounded corners and its shadow (black at 20 %,
// radius 12, 5 down), 8 px of room above it.
class AppIconView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSide = 96;
  static constexpr qreal kRadius = 22;
  static constexpr int kShadowRadius = 12;
  static constexpr int kShadowOffsetY = 5;
  static constexpr qreal kShadowOpacity = 0.2;
  static constexpr int kTopPadding = 8;

  explicit AppIconView(QWidget* parent = nullptr);
  // Where the icon itself is drawn.
  QRect iconRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class AboutPane : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 460;
  static constexpr int kSpacing = 18;
  static constexpr int kPadding = 24;

  // With `state`, the pane ends with the UI language's card.
  explicit AboutPane(PanelServices services, AgentState* state = nullptr, QWidget* parent = nullptr);
  ~AboutPane() override;

  UpdateChecker& updater() const { return *updater_; }
  bool copiedBuild() const { return copiedBuild_; }
  QPushButton* versionButton() const { return version_; }
  QPushButton* checkButton() const { return check_; }
  AppIconView* icon() const { return icon_; }
  QWidget* column() const { return column_; }
  // "前往下载": opens the offered url, only when it is an https address.
  void download();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  void copyVersion();

  PanelServices services_;
  UpdateChecker* updater_;
  bool copiedBuild_ = false;
  QWidget* column_;
  AppIconView* icon_;
  QPushButton* version_;
  QWidget* idle_;
  QWidget* checking_;
  QWidget* upToDate_;
  WrappingLabel* failed_;
  QWidget* available_;
  QLabel* availableText_;
  QPushButton* check_;
};
