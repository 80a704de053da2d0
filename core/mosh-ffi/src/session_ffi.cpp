// The mosh session family of the C interface.
#include <cstdlib>
#include <cstring>
#include <new>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "brolvane_ffi/session.hpp"

namespace {

// The copy is made with memcpy, so T must be trivially copyable. Both an empty vector and a failed
// allocation give nullptr; callers set their count only for a non-null result.
template <typename T>
T* dup_array(const std::vector<T>& values) noexcept {
  if (values.empty()) return nullptr;
  auto* p = static_cast<T*>(std::malloc(values.size() * sizeof(T)));
  if (p != nullptr) std::memcpy(p, values.data(), values.size() * sizeof(T));
  return p;
}

// The length is cleared first and set only once the copy exists, so nullptr is always paired with
// 0. A missing value and an empty one look the same to the caller.
uint8_t* hand_over(const std::optional<std::vector<uint8_t>>& bytes, size_t* out_len) noexcept {
  *out_len = 0;
  if (!bytes || bytes->empty()) return nullptr;
  uint8_t* p = brolvane_ffi::dup_bytes(*bytes);
  if (p != nullptr) *out_len = bytes->size();
  return p;
}

}  // namespace

extern "C" {

BrolvaneSessionHandle brolvane_session_new(const uint8_t* key, size_t key_len, uint8_t role) noexcept {
  // The role is checked before the cast below, so only 0 (client) and 1 (server) become a Role.
  if (key == nullptr || key_len != mosh_crypto::SessionKey::kSize || role > 1) return nullptr;
  auto k = mosh_crypto::SessionKey::from_bytes({key, key_len});
  if (!k) return nullptr;
  return new (std::nothrow) BrolvaneMoshSession(std::move(*k), static_cast<brolvane_ffi::session::Role>(role));
}

void brolvane_session_free(BrolvaneSessionHandle handle) noexcept { delete handle; }

int32_t brolvane_session_ingest(BrolvaneSessionHandle handle, const uint8_t* datagram, size_t len) noexcept {
  if (handle == nullptr || (datagram == nullptr && len != 0)) return -1;
  try {
    // The session's own codes pass through unchanged; -1 is left for bad arguments, and an
    // exception is reported as kOpenFailed.
    return handle->ingest({datagram, len});
  } catch (...) {
    return brolvane_ffi::session::kOpenFailed;
  }
}

int32_t brolvane_session_push_keystroke(BrolvaneSessionHandle handle, const uint8_t* bytes, size_t len) noexcept {
  if (handle == nullptr || (bytes == nullptr && len != 0)) return -1;
  if (len == 0) return 0;
  try {
    // Pushing seals nothing: the bytes wait in the user stream until
    // brolvane_session_flush_outgoing, and the datagrams are then fetched with
    // brolvane_session_take_next_outgoing.
    handle->push_keystroke({bytes, len});
  } catch (...) {
  }
  return 0;
}

int32_t brolvane_session_push_resize(BrolvaneSessionHandle handle, uint32_t columns, uint32_t rows) noexcept {
  if (handle == nullptr) return -1;
  try {
    handle->push_resize(columns, rows);
  } catch (...) {
  }
  return 0;
}

size_t brolvane_session_flush_outgoing(BrolvaneSessionHandle handle) noexcept {
  if (handle == nullptr) return 0;
  try {
    // The result is the number of datagrams this call queued, so 3 means three more to take.
    return handle->flush_outgoing();
  } catch (...) {
    return 0;
  }
}

uint8_t* brolvane_session_take_next_outgoing(BrolvaneSessionHandle handle, size_t* out_len) noexcept {
  if (handle == nullptr || out_len == nullptr) return nullptr;
  return hand_over(handle->take_next_outgoing(), out_len);
}

uint8_t* brolvane_session_take_prediction_overlay(BrolvaneSessionHandle handle, size_t* out_len) noexcept {
  if (handle == nullptr || out_len == nullptr) return nullptr;
  return hand_over(handle->take_prediction_overlay(), out_len);
}

uint8_t* brolvane_session_drain_host_bytes(BrolvaneSessionHandle handle, size_t* out_len) noexcept {
  if (handle == nullptr || out_len == nullptr) return nullptr;
  try {
    // Draining also shows the bytes to the predictor, so a caller that skips it leaves predictions
    // without the host's output.
    return hand_over(handle->drain_host_bytes(), out_len);
  } catch (...) {
    *out_len = 0;
    return nullptr;
  }
}

uint64_t* brolvane_session_drain_echo_acks(BrolvaneSessionHandle handle, size_t* out_count) noexcept {
  if (handle == nullptr || out_count == nullptr) return nullptr;
  *out_count = 0;
  try {
    // Each drained number is also reported to the predictor, even if the caller has no use for the
    // array.
    auto acks = handle->drain_echo_acks();
    uint64_t* p = dup_array(acks);
    if (p != nullptr) *out_count = acks.size();
    return p;
  } catch (...) {
    return nullptr;
  }
}

uint32_t* brolvane_session_drain_session_requests(BrolvaneSessionHandle handle, size_t* out_count) noexcept {
  if (handle == nullptr || out_count == nullptr) return nullptr;
  *out_count = 0;
  try {
    auto codes = handle->drain_session_requests();
    // The requests are stored as single bytes but leave as 32-bit values (0 close, 1 suspend), so
    // the array belongs to brolvane_u32_array_free.
    std::vector<uint32_t> wide(codes.begin(), codes.end());
    uint32_t* p = dup_array(wide);
    if (p != nullptr) *out_count = wide.size();
    return p;
  } catch (...) {
    return nullptr;
  }
}

uint8_t brolvane_session_prediction_mode(BrolvaneSessionHandle handle) noexcept {
  if (handle == nullptr) return 0;
  return static_cast<uint8_t>(handle->prediction_mode());
}

int32_t brolvane_session_set_prediction_mode(BrolvaneSessionHandle handle, uint8_t mode) noexcept {
  if (handle == nullptr) return -1;
  // Checked before the cast, with its own code to tell a bad mode from a null handle. Setting the
  // never mode also discards predictions still queued.
  if (mode > 2) return -3;
  handle->set_prediction_mode(static_cast<mosh_predictor::PredictionMode>(mode));
  return 0;
}

int32_t brolvane_session_take_prediction(BrolvaneSessionHandle handle, BrolvanePrediction* out) noexcept {
  if (handle == nullptr || out == nullptr) return -1;
  *out = BrolvanePrediction{};
  try {
    auto p = handle->take_prediction();
    if (!p) return 0;
    out->state_num = p->tag;
    out->complete = p->complete;
    // A prediction without text still returns 1, with text null and text_len 0, so the caller can
    // tell it from an empty queue, which returns 0.
    if (!p->text.empty()) {
      out->text = brolvane_ffi::dup_bytes(p->text);
      if (out->text != nullptr) out->text_len = p->text.size();
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t brolvane_session_start_shutdown(BrolvaneSessionHandle handle) noexcept {
  if (handle == nullptr) return -1;
  // This only marks the session: the caller must keep flushing, sending and ingesting until
  // brolvane_session_shutdown_acknowledged returns true, because each flush sends the shutdown
  // state anew.
  handle->start_shutdown();
  return 0;
}

bool brolvane_session_shutdown_acknowledged(BrolvaneSessionHandle handle) noexcept {
  return handle != nullptr && handle->shutdown_acknowledged();
}

}  // extern "C"
