#pragma once
// A wlroots compositor lets go of the keys of a dead client's virtual keyboard, but keeps
// the buttons of its virtual pointer down: the client under the pointer goes on seeing a
// drag. The watcher of a wlroots host (ReleaseWatcher) is told of its buttons and, when
// the host dies, lets go of them through a virtual pointer of its own on the same seat,
// then ends; it ends when the compositor goes too.
#include <memory>
#include <string>

#include "platform/input/ReleaseWatcher.hpp"

// The watcher of a host whose virtual pointer is on the compositor `displayName` (as
// WlrootsConnection::open() takes it).
std::unique_ptr<ReleaseWatcher> startWlrootsReleaseWatcher(const std::string& displayName);
