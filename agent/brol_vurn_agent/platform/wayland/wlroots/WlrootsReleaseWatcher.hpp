#pragma once
// A wlroots compositor lets go of the keys of a dead client's virtual keyboard, but keeps
// the buttons of its virtual pointer down (the client under the pointer goes on seeing a
// drag) and the modifiers its keyboard told in force (the client with the keyboard goes
// on seeing Shift). The watcher of a wlroots host (ReleaseWatcher) is told of its keys and
// buttons and, when the host dies, lets go of the buttons through a virtual pointer of its
// own on the same seat, and where keys were held tells no modifier through a keyboard of
// its own, then ends; it ends when the compositor goes too.
#include <memory>
#include <string>

#include "platform/input/ReleaseWatcher.hpp"

// The watcher of a host whose virtual pointer is on the compositor `displayName` (as
// WlrootsConnection::open() takes it).
std::unique_ptr<ReleaseWatcher> startWlrootsReleaseWatcher(const std::string& displayName);
