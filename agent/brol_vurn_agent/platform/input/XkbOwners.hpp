#pragma once
// Owners of libxkbcommon's reference-counted objects: each lets go of its reference.
#include <xkbcommon/xkbcommon.h>

#include <memory>

struct XkbUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
template <typename T>
using XkbOwned = std::unique_ptr<T, XkbUnref>;
