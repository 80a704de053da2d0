// The viewer C functions when memory runs out inside them: every open, whichever of its
// allocations fails, gives its ordinary result or code 3 "runtime: out of memory", and
// the process goes on (the host service runs in the same process). This program replaces
// operator new so that the n-th allocation of the calling thread throws std::bad_alloc;
// the leak check at its end sees what a failure path would leave behind. The cases stop
// before a session's runtime is made: Boost.Asio's strands cannot survive a failed
// allocation of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "brolvane.h"
#include "vurn_agent.h"
#include "vurn_viewer.h"

namespace {
// Allocations of this thread left before one fails; none: no failure.
thread_local std::optional<long> allocationsLeft;
thread_local bool failureMade = false;

bool failNow() {
  if (!allocationsLeft || (*allocationsLeft)-- > 0) return false;
  failureMade = true;
  return true;
}

void* allocate(std::size_t size) {
  if (failNow()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* allocateAligned(std::size_t size, std::align_val_t align) {
  if (failNow()) throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

struct Outcome {
  bool opened = false;
  int32_t code = 0;
  std::string text;
};

struct Case {
  const char* name;
  const char* pairing;
  const char* base;
  const char* token;
  const char* key;
};

// The call under test with the n-th allocation of this thread failing (none: all
// succeed); whether one failed.
struct Failing {
  std::optional<long> n;
  bool failed = false;
  template <class Call>
  auto run(Call call) {
    failureMade = false;
    allocationsLeft = n;
    auto result = call();
    allocationsLeft.reset();
    failed = failureMade;
    return result;
  }
};

Outcome viaViewer(const Case& c, Failing& f) {
  VurnViewerOpenResult r =
      f.run([&] { return vurn_viewer_open(c.pairing, "fault", 640, 480, 1, c.base, c.token, c.key, 1.0f); });
  Outcome o{r.handle != nullptr, r.error_code, r.error_message ? r.error_message : ""};
  vurn_agent_free_string(r.error_message);
  vurn_viewer_close(r.handle);
  return o;
}

Outcome viaCore(const Case& c, Failing& f) {
  BrolvaneHandleResult r =
      f.run([&] { return brolvane_vurn_open(c.pairing, "fault", 640, 480, 1, c.base, c.token, c.key, 1.0f, 7); });
  Outcome o{r.handle != nullptr, r.error_code, r.error_message ? r.error_message : ""};
  brolvane_free_string(r.error_message);
  brolvane_vurn_close(static_cast<BrolvaneVurnHandle>(r.handle));
  return o;
}

// Fails each allocation of the call in turn, until the call makes no more: every outcome
// is the call's own or the out-of-memory code.
template <class Open>
void everyAllocationFailing(const Case& c, Open open) {
  SCOPED_TRACE(c.name);
  Failing none;
  const Outcome normal = open(c, none);
  ASSERT_FALSE(normal.opened);
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100000) << "no end to the allocations";
    Failing nth{n};
    const Outcome o = open(c, nth);
    if (!nth.failed) break;
    ASSERT_FALSE(o.opened);
    if (o.code == normal.code && o.text == normal.text) continue;  // failed after the result was made
    EXPECT_EQ(o.code, 3) << "allocation " << n << ": " << o.text;
    EXPECT_EQ(o.text, "runtime: out of memory") << "allocation " << n;
  }
}

const Case kCases[] = {
    {"not a pairing", "garbage", nullptr, nullptr, nullptr},
    {"room pairing without a key", "vurnpair:1:c:room-of-the-host:", "http://127.0.0.1:1", "token", nullptr},
    {"room pairing without the account", "vurnpair:1:w:room-of-the-host:tok", nullptr, nullptr, nullptr},
    {"link without the account", "tessiklink://abcdef12", nullptr, nullptr, "key"},
    {"direct pairing without a key", "vurnpair:1:127.0.0.1:9:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:", nullptr,
     nullptr, nullptr},
};

TEST(ViewerOutOfMemory, TheViewerInterfaceReturnsACodeWhateverAllocationFails) {
  for (const auto& c : kCases) everyAllocationFailing(c, viaViewer);
}

TEST(ViewerOutOfMemory, TheCoreInterfaceReturnsACodeWhateverAllocationFails) {
  for (const auto& c : kCases) everyAllocationFailing(c, viaCore);
}

}  // namespace
