#pragma once
// The access allow-list page: a working copy of the saved list, taken when the page opens,
// edited here (across hiding and showing the panel) and written only by Save (after the
// owner confirmed), which restarts a running host agent. Save refuses a list with entries
// the host agent cannot read and names them, so the saved list always means what it shows.
#include <QStringList>

#include "panel/PageSupport.hpp"

class QLabel;
class QLineEdit;
class QVBoxLayout;

class AccessControlPage : public PanelPart {
  Q_OBJECT
 public:
  AccessControlPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);

  void add();
  void removeAt(int index);
  void save();

  const QStringList& draft() const { return draft_; }
  QLineEdit* inputField() const { return input_; }

 private:
  void rebuildRows();
  // Names the unreadable entries of the working copy (hidden when there are none); true
  // when there are.
  bool showUnreadable();

  AgentState& state_;
  PanelServices services_;
  QStringList draft_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  QLabel* empty_;
  QLabel* unreadable_;
  QLineEdit* input_;
};
