#pragma once
// The main window's sidebar: one column of three sections (home; the remote desktops;
// the terminal tabs) where only the tagged rows can be selected, and the account and
// about buttons at its foot. Rows follow the SplitModel's selection; a tab's row follows
// its tab's title and repaints alone when it changes.
#include <QAbstractButton>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <map>

#include "mainwindow/SplitModel.hpp"

class AgentState;
class ElidedLabel;
class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;
class SymbolView;
class TerminalTab;

// A selectable row: a symbol and a one-line title, an optional trailing button.
class SidebarRow : public QWidget {
  Q_OBJECT
 public:
  SidebarRow(const QString& symbol, const QString& title, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  ElidedLabel* titleLabel() const { return title_; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  QHBoxLayout* rowLayout() const;

 private:
  ElidedLabel* title_;
  bool selected_ = false;
};

// The row of one terminal tab, with its close button ("关闭连接").
class TerminalRow : public SidebarRow {
  Q_OBJECT
 public:
  TerminalRow(TerminalTab& tab, QWidget* parent = nullptr);
  QUuid tabId() const { return id_; }
  QToolButton* closeButton() const { return close_; }

 signals:
  void closeRequested(const QUuid& id);

 private:
  QUuid id_;
  QToolButton* close_;
};

// A foot button: its label, and the accent at 14 % behind it while its destination is
// selected.
class FootButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr qreal kSelectedOpacity = 0.14;
  explicit FootButton(QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool selected_ = false;
};

// The row of one open viewer window: a click brings it to the front; its close button
// ("关闭连接") asks it to close.
class RemoteSessionRow : public QWidget {
  Q_OBJECT
 public:
  RemoteSessionRow(const QString& title, const QString& subtitle, std::function<void()> focus,
                   std::function<void()> close, QWidget* parent = nullptr);
  QAbstractButton* focusButton() const { return focus_; }
  QToolButton* closeButton() const { return close_; }

 private:
  QAbstractButton* focus_;
  QToolButton* close_;
};

class Sidebar : public QWidget {
  Q_OBJECT
 public:
  Sidebar(AgentState& state, SplitModel& model, bool remotesAvailable, QWidget* parent = nullptr);

  SidebarRow* homeRow() const { return home_; }
  SidebarRow* remotesRow() const { return remotes_; }
  QAbstractButton* newConnectionButton() const { return newConnection_; }
  QAbstractButton* localTerminalButton() const { return localTerminal_; }
  FootButton* accountButton() const { return account_; }
  FootButton* aboutButton() const { return about_; }
  // The row of that tab, null when it has none.
  TerminalRow* terminalRow(const QUuid& id) const;
  int terminalRowCount() const { return int(rows_.size()); }
  // The rows of the open viewer windows, in the registry's order.
  QList<RemoteSessionRow*> remoteRows() const;
  // The two lines of the account button as shown.
  QString accountTitle() const;
  QString accountSubtitle() const;

 private:
  void syncTerminalRows();
  void syncRemoteRows();
  void refreshSelection();
  void refreshAccount();
  void refreshAvailability();

  AgentState& state_;
  SplitModel& model_;
  bool remotesAvailable_;
  SidebarRow* home_;
  SidebarRow* remotes_;
  QAbstractButton* newConnection_;
  QAbstractButton* localTerminal_;
  QVBoxLayout* terminalRows_;
  QVBoxLayout* remoteRows_;
  std::map<QUuid, QPointer<TerminalRow>> rows_;
  FootButton* account_;
  SymbolView* accountSignedIn_;
  SymbolView* accountSignedOut_;
  QLabel* accountTitle_;
  QLabel* accountSubtitle_;
  FootButton* about_;
};
