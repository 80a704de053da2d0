/*
 * Shows the agent's connection log as a list of rows and keeps it current. The constructor builds
 * the fixed parts once: header, scrolling list, empty note and OK button. rebuild() then throws
 * the rows away and makes new ones when the log reports a change, when the agent state changes and
 * when the panel appears. Each row takes its second line from historyDetail(). The list and the
 * clear button are visible while there are records, the empty note while there are none.
 */
#include "panel/HistoryPage.hpp"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "host/VurnConnectionLog.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolView.hpp"

namespace {

// The list's height follows its rows up to the limit, then it scrolls.
class BoundedScroll final : public QScrollArea {
 public:
  // Asks for the height of the rows plus the frame at both edges, capped at kMaxListHeight.
  // Without a frame, rows of 100 px give 100 and rows of 400 px give 260; no widget gives 0.
  QSize sizeHint() const override {
    const QWidget* w = widget();
    const int h = w ? w->sizeHint().height() + 2 * frameWidth() : 0;
    return {QScrollArea::sizeHint().width(), std::min(h, HistoryPage::kMaxListHeight)};
  }
  // A page short of room may squeeze the list down to 40 px, but a list that needs less keeps its
  // own height, so the minimum stays within the hint.
  QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), 40)}; }

 protected:
  // The rows of a rebuilt list are shown, and so counted in its height, only after the
  // page has laid itself out with the height of the list without them: each new layout
  // of the list asks the page for a new one.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // QScrollArea::setWidget() installs the scroll area as event filter on its widget, so no
    // filter is installed here. The base class still has to see the event for its own resizing.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
  }
};

}  // namespace

HistoryPage::HistoryPage(AgentState& state, const PanelServices&, QWidget* parent)
    : PanelPart(parent), state_(state) {
  setObjectName(QStringLiteral("historyPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* header = new QHBoxLayout;
  header->addWidget(kitLabel(L("连接历史"), TextStyle::headline));
  header->addStretch(1);
  clear_ = panel::button(L("清除历史"), TextStyle::caption, QStringLiteral("clearHistory"));
  header->addWidget(clear_);
  column->addLayout(header);
  // The rows are not touched here; their removal is left to the recordsChanged connection below.
  connect(clear_, &QPushButton::clicked, this, [this] { state_.connectionLog().clear(); });

  scroll_ = new BoundedScroll;
  scroll_->setObjectName(QStringLiteral("historyList"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The hint alone would not stop a tall page from stretching the list, so the same limit is set
  // as a hard bound.
  scroll_->setMaximumHeight(kMaxListHeight);
  rows_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(8);
  scroll_->setWidget(rows_);
  column->addWidget(scroll_);
  empty_ = kitLabel(L("暂无连接记录"), TextStyle::caption, TextTone::secondary);
  empty_->setObjectName(QStringLiteral("noHistory"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setContentsMargins(0, 12, 0, 12);
  column->addWidget(empty_);

  QPushButton* ok = panel::button(L("好"), TextStyle::body, QStringLiteral("ok"));
  panel::makeDefault(ok);
  auto* okRow = new QHBoxLayout;
  okRow->setContentsMargins(0, 4, 0, 0);
  okRow->addWidget(ok);
  okRow->addStretch(1);
  column->addLayout(okRow);
  connect(ok, &QPushButton::clicked, this, &PanelPart::closeRequested);

  // The list follows the log itself as well as the state.
  connect(&state_.connectionLog(), &VurnConnectionLog::recordsChanged, this, &HistoryPage::rebuild);
  connect(&state_, &AgentState::changed, this, &HistoryPage::rebuild);
  rebuild();
}

// A live record has no end, so it must return before endedAt is dereferenced. For 125.9 s the
// minutes are 125.9 / 60 cut to 2 and the seconds 125 % 60 = 5, giving "2m 5s". Minutes are not
// carried into hours: 3700 s reads "61m 40s".
QString HistoryPage::historyDetail(const VurnConnectionRecord& record, const QLocale& locale) {
  const QDateTime start = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(record.connectedAt.time_since_epoch()).count());
  const QString startText = locale.toString(start, QLocale::ShortFormat);
  const QString sep = QStringLiteral(" \u00B7 ");
  if (record.isLive()) return startText + sep + L("进行中");
  const double d = std::chrono::duration<double>(*record.endedAt - record.connectedAt).count();
  const auto minutes = static_cast<long long>(d / 60);  // toward zero
  const auto seconds = static_cast<long long>(d) % 60;   // keeps the sign
  return startText + sep + QString::number(minutes) + QStringLiteral("m ") + QString::number(seconds) + QStringLiteral("s");
}

void HistoryPage::rebuild() {
  const auto& records = state_.connectionLog().records();
  // takeAt() hands over the layout item, so both it and its widget are deleted here. The stretch
  // at the end has no widget, and deleting null does nothing.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& r : records) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->setAlignment(Qt::AlignTop);
    auto* icon = r.isLive() ? new SymbolView(QStringLiteral("dot.radiowaves.left.and.right"), 16, SystemColor::green())
                            : new SymbolView(QStringLiteral("person.crop.circle"), 16, TextTone::secondary);
    icon->setObjectName(r.isLive() ? QStringLiteral("liveIcon") : QStringLiteral("endedIcon"));
    h->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(r.name, TextStyle::callout);
    name->setObjectName(QStringLiteral("historyName"));
    texts->addWidget(name);
    auto* detail = kitLabel(historyDetail(r), TextStyle::caption2, TextTone::secondary);
    detail->setObjectName(QStringLiteral("historyDetail"));
    texts->addWidget(detail);
    h->addLayout(texts, 1);
    rowsLayout_->addWidget(row);
  }
  // Keeps the rows at the top when the list is taller than they are; the loop above removes it
  // again with the rows.
  rowsLayout_->addStretch(1);
  clear_->setVisible(!records.empty());
  scroll_->setVisible(!records.empty());
  empty_->setVisible(records.empty());
  scroll_->updateGeometry();
}
