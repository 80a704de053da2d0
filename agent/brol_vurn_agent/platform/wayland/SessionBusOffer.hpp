#pragma once
// What the session bus offers a Wayland host: mutter's remote-desktop, screen-cast and
// display-configuration interfaces, and the desktop portal with the interfaces it has.
// Watched on a thread of the process's own through the bus's NameOwnerChanged signals
// from the first call on: the first call waits for the first answer (a few seconds at
// most), every later one only reads what the watch saw last and never calls the bus.
#include "platform/wayland/portal/PortalSession.hpp"

struct SessionBusOffer {
  bool mutter = false;  // all three of mutter's names have owners
  bool portal = false;  // the portal's name has an owner, which offers these interfaces
  PortalInterfaces portalInterfaces;
};
SessionBusOffer sessionBusOffer();
