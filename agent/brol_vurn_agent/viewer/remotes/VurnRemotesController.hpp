#pragma once
// Opens the viewer windows of the account's other desktops: one window per desktop (a
// second open brings the open one to the front), each recorded in the state's session
// registry from just before it is shown until it has closed.
//
// Owned by AgentState, as its child made on the first use of of(); holds the state weakly
// and the open windows strongly, in the order they were opened. The windows come from the
// maker registered at application start; without one nothing can be opened.
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <memory>
#include <vector>

#include "cloud/CloudAPI.hpp"
#include "viewer/remotes/RemoteViewerWindow.hpp"

class AgentState;

class VurnRemotesController : public QObject {
  Q_OBJECT
 public:
  explicit VurnRemotesController(AgentState& state, QObject* parent = nullptr);
  ~VurnRemotesController() override;

  // The state's controller: made on first use, the same object afterwards; it lives as
  // long as the state.
  static VurnRemotesController& of(AgentState& state);

  void setWindowMaker(RemoteViewerWindowMaker maker);
  // A maker is registered: opening is possible.
  bool canOpen() const { return static_cast<bool>(maker_); }

  // Opens a viewer window on the desktop, or brings its open window to the front (the
  // first open one with exactly that id). Does nothing once the state is gone or without
  // a maker.
  void open(const CloudAPI::VurnHostEntry& host);

  // The windows held, in the order they were opened (closed ones are dropped when they
  // report their closing).
  std::vector<RemoteViewerWindow*> viewers() const;

 private:
  struct DeleteLater {
    void operator()(RemoteViewerWindow* w) const;
  };
  using ViewerPtr = std::unique_ptr<RemoteViewerWindow, DeleteLater>;

  void viewerClosed(const QUuid& sessionID);
  // Drops every viewer whose window has closed; the others keep their order.
  void pruneClosed();

  QPointer<AgentState> state_;
  RemoteViewerWindowMaker maker_;
  std::vector<ViewerPtr> viewers_;
};
