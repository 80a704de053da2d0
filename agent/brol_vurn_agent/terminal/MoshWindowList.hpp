#pragma once
// The open mosh windows. A window stays listed until it was closed and its last
// connection step is over; its controller is then released.
//
// Main thread only.
#include <QObject>

#include <vector>

class MoshTerminalController;

class MoshWindowList : public QObject {
  Q_OBJECT

 public:
  explicit MoshWindowList(QObject* parent = nullptr);
  ~MoshWindowList() override;

  const std::vector<MoshTerminalController*>& moshWindows() const { return moshWindows_; }
  // Takes the controller over.
  void add(MoshTerminalController* controller);

 signals:
  void moshWindowsChanged();

 private:
  std::vector<MoshTerminalController*> moshWindows_;  // children
};
