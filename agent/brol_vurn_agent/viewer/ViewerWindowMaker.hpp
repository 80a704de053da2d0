#pragma once
// The viewer window as the remote desktops controller opens it: each desktop of the
// account gets a viewer window with the cloud values of the signed-in account.
#include "viewer/VurnViewerController.hpp"
#include "viewer/remotes/RemoteViewerWindow.hpp"

// Makes viewer windows with `services` (the running application's by default).
RemoteViewerWindowMaker viewerWindowMaker(VurnViewerController::Services services =
                                              VurnViewerController::standardServices());
