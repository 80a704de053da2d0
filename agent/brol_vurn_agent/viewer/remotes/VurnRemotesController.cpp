/*
 * Opens viewer windows through the registered maker and keeps them in viewers_ until they report
 * their closing. open() gives each window a fresh session id, which names its registry entry and
 * is captured by the windowClosed connection, so that viewerClosed() removes the right entry
 * before pruneClosed() drops the window.
 */
#include "viewer/remotes/VurnRemotesController.hpp"

#include <algorithm>
#include <utility>

#include "host/AgentState.hpp"
#include "host/SessionRegistry.hpp"

void VurnRemotesController::DeleteLater::operator()(RemoteViewerWindow* w) const {
  // A window is dropped from inside its own closing signal: delete it once that is over.
  if (w) w->deleteLater();
}

VurnRemotesController::VurnRemotesController(AgentState& state, QObject* parent) : QObject(parent), state_(&state) {}

// The state's direct children are the only record of the controller; parenting the new one to the
// state makes the next call find it.
VurnRemotesController& VurnRemotesController::of(AgentState& state) {
  if (auto* made = state.findChild<VurnRemotesController*>(QString(), Qt::FindDirectChildrenOnly)) return *made;
  return *new VurnRemotesController(state, &state);
}

VurnRemotesController::~VurnRemotesController() {
  // No event loop may run after this: the windows go now.
  for (auto& v : viewers_) delete v.release();
}

void VurnRemotesController::setWindowMaker(RemoteViewerWindowMaker maker) { maker_ = std::move(maker); }

std::vector<RemoteViewerWindow*> VurnRemotesController::viewers() const {
  std::vector<RemoteViewerWindow*> out;
  out.reserve(viewers_.size());
  for (const auto& v : viewers_) out.push_back(v.get());
  return out;
}

void VurnRemotesController::open(const CloudAPI::VurnHostEntry& host) {
  AgentState* state = state_.data();
  if (!state || !maker_) return;
  for (const auto& v : viewers_) {
    // A closed window can stay listed until its queued signal is handled; it is passed over, and
    // the desktop gets a new window.
    if (!v->closed() && v->host().id == host.id) {
      v->focus();
      return;
    }
  }
  const QUuid sessionID = QUuid::createUuid();
  ViewerCloudAccess access;
  access.cloudBase = state->cfBase();
  access.cloudToken = state->cloudToken();
  // Moves the window to a pointer with the deferred deleter.
  ViewerPtr viewer(maker_(host, access).release());
  if (!viewer) return;
  RemoteViewerWindow* w = viewer.get();
  // Queued: a window may close inside a registry action, which must not see its own entry
  // go while it runs.
  connect(w, &RemoteViewerWindow::windowClosed, this, [this, sessionID] { viewerClosed(sessionID); },
          Qt::QueuedConnection);
  viewers_.push_back(std::move(viewer));

  SessionRegistry::Entry entry;
  entry.id = sessionID;
  entry.title = QString::fromStdString(host.name);
  entry.subtitle = QString::fromStdString(host.endpoint);
  // The registry's actions hold the window weakly and do nothing once it is gone.
  const QPointer<RemoteViewerWindow> weak(w);
  entry.focus = [weak] {
    if (weak) weak->focus();
  };
  entry.close = [weak] {
    if (weak) weak->close();
  };
  state->sessions().add(std::move(entry));
  // Shown last, when the list, the registry and the closing signal are all in place.
  w->show();
}

void VurnRemotesController::viewerClosed(const QUuid& sessionID) {
  if (AgentState* state = state_.data()) state->sessions().remove(sessionID);
  pruneClosed();
}

void VurnRemotesController::pruneClosed() {
  std::erase_if(viewers_, [](const ViewerPtr& v) { return v->closed(); });
}
