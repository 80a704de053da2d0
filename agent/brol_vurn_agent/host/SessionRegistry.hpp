#pragma once
// The remote-desktop viewer windows open at the moment, as one observable list: the main
// window's sidebar shows one row per entry, brings its window to the front with `focus`
// and closes it with `close`, without knowing the viewer windows themselves.
//
// The remote desktops controller is the only writer: it adds an entry just before it
// shows a viewer window and removes it once that window has really closed (calling
// `close` removes nothing by itself). Entries hold their window weakly: once the window
// is gone both actions do nothing.
//
// Main thread only; no lock.
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <vector>

class SessionRegistry : public QObject {
  Q_OBJECT
 public:
  struct Entry {
    // Made fresh for each opened viewer (not the desktop's id): no two entries share it.
    QUuid id;
    // The desktop's name and address at the time the viewer was opened.
    QString title;
    QString subtitle;
    // Brings the viewer window to the front.
    std::function<void()> focus;
    // Asks the viewer window to close, as its close button would.
    std::function<void()> close;
  };

  explicit SessionRegistry(QObject* parent = nullptr);
  ~SessionRegistry() override;

  // In the order the viewers were opened. An action may change this list (a window that
  // closes at once removes its entry): call a copy of the action, not a reference into
  // the list.
  const std::vector<Entry>& remotes() const { return remotes_; }
  // Replaces the whole list (one change).
  void setRemotes(std::vector<Entry> remotes);
  // Appends one entry at the end (one change).
  void add(Entry entry);
  // Removes every entry with that id, the others keeping their order; one change when
  // something was removed, none otherwise.
  void remove(const QUuid& id);

 signals:
  // The list changed; readers read it again.
  void remotesChanged();

 private:
  std::vector<Entry> remotes_;
};
