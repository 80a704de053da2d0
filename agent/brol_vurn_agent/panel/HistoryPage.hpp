#pragma once
// The connection history page: the viewer connections this machine served, newest
// first, live ones marked, with a button that clears the whole history.
#include <QLocale>

#include "panel/PageSupport.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
struct VurnConnectionRecord;

class HistoryPage : public PanelPart {
  Q_OBJECT
 public:
  static constexpr int kMaxListHeight = 260;

  HistoryPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  void panelAppeared() override { rebuild(); }

  // The detail line of a row: the start in `locale`'s short date and time, then
  // " · " and "进行中" while live, else the whole minutes and remaining seconds.
  static QString historyDetail(const VurnConnectionRecord& record, const QLocale& locale = QLocale::system());

  QScrollArea* list() const { return scroll_; }

 private:
  void rebuild();

  AgentState& state_;
  QPushButton* clear_;
  QScrollArea* scroll_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  QLabel* empty_;
};
