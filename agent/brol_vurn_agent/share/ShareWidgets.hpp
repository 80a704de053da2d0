#pragma once
// Small pieces both sheets draw: the tinted capsule chip, the sheet header, and the way
// a cloud request runs on a worker and hands its result back to a view that may be gone.
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>

#include <optional>

#include "cloud/CloudAPI.hpp"
#include "ui/kit/Glass.hpp"

class AgentState;
class QPushButton;
class QDialog;
class QScrollArea;
class QVBoxLayout;

// A caption-2 text on a capsule filled with its tint at 14 %, drawn in the tint.
// A chip gives up width before its row does: in a row wider than its card, chips narrow
// and end their text with "…" instead of widening the card.
class ChipLabel : public QLabel {
  Q_OBJECT
 public:
  ChipLabel(const QString& text, const QColor& tint, QWidget* parent = nullptr);
  const QColor& tint() const { return tint_; }
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor tint_;
};

// The header of a sheet: badge, title over subtitle, flexible space, "关闭" (Escape).
QWidget* sheetHeader(QDialog* sheet, const QString& symbol, const QColor& tint, const QString& title,
                     const QString& subtitle);

// Builds a sheet's frame: the header, a divider and the content area below; returns the
// content area's layout.
QVBoxLayout* sheetFrame(QDialog* sheet, const QString& symbol, const QColor& tint, const QString& title,
                        const QString& subtitle);

// The bordered-prominent button: semibold text, accent fill.
QPushButton* prominentButton(const QString& text, const QString& objectName, TextStyle style = TextStyle::body);

// A vertical scroll area (indicators shown) around a column with these margins and
// spacing; `column` receives the column's layout.
QScrollArea* scrollColumn(int margin, int spacing, QVBoxLayout** column);

// `content` on a glass card (corner radius 14, inner inset 2), drawn at 0.55 when dimmed.
QWidget* dimmableCard(QWidget* content, bool dimmed, const QString& objectName);

// The cloud client of a view: the state's cloud base and the account's token, built
// anew at each use; none unless signed in.
std::optional<CloudAPI> cloudClient(const AgentState& state);

// Runs `work` on a worker; `then` runs on the GUI thread with its result while `view`
// still exists (a result for a closed view is dropped).
template <class T, class View>
void runForView(View* view, std::function<T()> work, std::function<void(View&, T)> then) {
  QPointer<View> guard(view);
  QThreadPool::globalInstance()->start([guard, work = std::move(work), then = std::move(then)]() mutable {
    auto result = std::make_shared<T>(work());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, result, then] {
          if (guard) then(*guard, std::move(*result));
        },
        Qt::QueuedConnection);
  });
}
