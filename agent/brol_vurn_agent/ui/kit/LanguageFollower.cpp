/*
 * An event filter on the root waits for its language change, runs the owner's refresh, then walks
 * the root and its descendant widgets. Each text is read, looked up and written back through a
 * getter and setter pair, so one helper serves labels, buttons, combo box items and actions alike.
 */
#include "ui/kit/LanguageFollower.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"

namespace {

class LanguageFollower final : public QObject {
 public:
  LanguageFollower(QWidget* root, std::function<void()> refresh)
      : QObject(root), root_(root), refresh_(std::move(refresh)) {
    // The follower is a child of the widget it watches, so it is destroyed with the root and
    // nobody has to keep or delete it.
    root->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == root_ && event->type() == QEvent::LanguageChange) {
      if (refresh_) refresh_();
      if (root_) relookUpTexts(root_);
    }
    // The event is passed on, not consumed, so the root still handles the language change itself.
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QWidget> root_;
  std::function<void()> refresh_;
};

// Empty texts are skipped, and the setter runs only when the look-up gives something different,
// which spares unchanged widgets a needless update.
template <class Get, class Set>
void relookUp(Get get, Set set) {
  const QString shown = get();
  if (shown.isEmpty()) return;
  const QString now = relookedUp(shown);
  if (now != shown) set(now);
}

void relookUpWidget(QWidget* w) {
  relookUp([w] { return w->toolTip(); }, [w](const QString& t) { w->setToolTip(t); });
  relookUp([w] { return w->accessibleName(); }, [w](const QString& t) { w->setAccessibleName(t); });
  if (w->isWindow()) relookUp([w] { return w->windowTitle(); }, [w](const QString& t) { w->setWindowTitle(t); });
  // WrappingLabel has to be tested before its base QLabel, because only its own setText also
  // renews the accessible name.
  if (auto* l = qobject_cast<WrappingLabel*>(w)) {
    relookUp([l] { return l->text(); }, [l](const QString& t) { l->setText(t); });
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    relookUp([l] { return l->text(); }, [l](const QString& t) { l->setText(t); });
  } else if (auto* l = qobject_cast<ElidedLabel*>(w)) {
    relookUp([l] { return l->text(); }, [l](const QString& t) { l->setText(t); });
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    relookUp([b] { return b->text(); }, [b](const QString& t) { b->setText(t); });
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    relookUp([e] { return e->placeholderText(); }, [e](const QString& t) { e->setPlaceholderText(t); });
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < c->count(); ++i)
      relookUp([c, i] { return c->itemText(i); }, [c, i](const QString& t) { c->setItemText(i, t); });
  }
  for (QAction* a : w->actions()) {
    // The text goes first: an action without a tool tip of its own derives one from its text, so
    // the tool tip read next already reflects the new text.
    relookUp([a] { return a->text(); }, [a](const QString& t) { a->setText(t); });
    relookUp([a] { return a->toolTip(); }, [a](const QString& t) { a->setToolTip(t); });
  }
}

}  // namespace

void followLanguageChanges(QWidget* root, std::function<void()> refresh) {
  new LanguageFollower(root, std::move(refresh));
}

void relookUpTexts(QWidget* root) {
  relookUpWidget(root);
  // findChildren searches recursively, so dialogs parented to the root are covered too.
  for (QWidget* w : root->findChildren<QWidget*>()) relookUpWidget(w);
}
