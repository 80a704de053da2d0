#pragma once
// The compact binary encoding: a writer that appends to a byte vector, a counter that
// measures what the writer would write, and a bounds-checked reader over a byte span.
//
// Unsigned integers wider than a byte are varints (7 bits a byte, least significant
// group first, shortest form when written); floats are IEEE-754 little-endian; strings
// and bytes carry their length as a u64 varint; a variant is its index as a u32 varint.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vurn_proto/error.hpp"

namespace vurn_proto {

static_assert(std::endian::native == std::endian::little, "the codec assumes a little-endian host");

// Bytes a varint of v takes in shortest form (1..10).
constexpr size_t varint_size(uint64_t v) noexcept {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Appends encodings to a caller-owned vector. Never fails.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) noexcept : out_(&out) {}

  void u8(uint8_t v) { out_->push_back(v); }
  void boolean(bool v) { out_->push_back(v ? 1 : 0); }
  void u16(uint16_t v) { varint(v); }
  void u32(uint32_t v) { varint(v); }
  void u64(uint64_t v) { varint(v); }
  void variant(uint32_t index) { varint(index); }
  void f32(float v) { raw(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { raw(std::bit_cast<uint64_t>(v)); }
  void bytes(std::span<const uint8_t> b) {
    varint(b.size());
    out_->insert(out_->end(), b.begin(), b.end());
  }
  void string(std::string_view s) {
    varint(s.size());
    out_->insert(out_->end(), reinterpret_cast<const uint8_t*>(s.data()),
                 reinterpret_cast<const uint8_t*>(s.data()) + s.size());
  }
  void varint(uint64_t v) {
    uint8_t buf[10];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v);
    out_->insert(out_->end(), buf, buf + n);
  }

  std::vector<uint8_t>& out() noexcept { return *out_; }

 private:
  template <class U>
  void raw(U v) {
    uint8_t buf[sizeof(U)];
    std::memcpy(buf, &v, sizeof(U));
    out_->insert(out_->end(), buf, buf + sizeof(U));
  }
  std::vector<uint8_t>* out_;
};

// Same interface as Writer; only adds up the sizes.
class SizeCounter {
 public:
  void u8(uint8_t) noexcept { n_ += 1; }
  void boolean(bool) noexcept { n_ += 1; }
  void u16(uint16_t v) noexcept { n_ += varint_size(v); }
  void u32(uint32_t v) noexcept { n_ += varint_size(v); }
  void u64(uint64_t v) noexcept { n_ += varint_size(v); }
  void variant(uint32_t index) noexcept { n_ += varint_size(index); }
  void f32(float) noexcept { n_ += 4; }
  void f64(double) noexcept { n_ += 8; }
  void bytes(std::span<const uint8_t> b) noexcept { n_ += varint_size(b.size()) + b.size(); }
  void string(std::string_view s) noexcept { n_ += varint_size(s.size()) + s.size(); }
  void varint(uint64_t v) noexcept { n_ += varint_size(v); }

  size_t size() const noexcept { return n_; }

 private:
  size_t n_ = 0;
};

// Reads encodings from a span. The first failure is recorded and every later read
// fails too (returning zero or empty values), so callers check ok() once at the end
// and in loops. The reader never reads outside the span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) noexcept : p_(in.data()), end_(in.data() + in.size()) {}

  bool ok() const noexcept { return !failed_; }
  std::optional<DecodeErrorKind> error() const noexcept {
    return failed_ ? std::optional<DecodeErrorKind>(kind_) : std::nullopt;
  }
  size_t remaining() const noexcept { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const noexcept { return p_; }

  // Records the failure (the first one wins) and makes every later read fail.
  void fail(DecodeErrorKind kind) noexcept {
    if (!failed_) {
      failed_ = true;
      kind_ = kind;
    }
    p_ = end_;
  }

  uint8_t u8() noexcept {
    if (p_ == end_) {
      fail(DecodeErrorKind::UnexpectedEnd);
      return 0;
    }
    return *p_++;
  }
  bool boolean() noexcept {
    uint8_t b = u8();
    if (b > 1) fail(DecodeErrorKind::InvalidBool);
    return b == 1;
  }
  uint16_t u16() noexcept { return static_cast<uint16_t>(varint<3, 0x03>()); }
  uint32_t u32() noexcept { return static_cast<uint32_t>(varint<5, 0x0F>()); }
  uint64_t u64() noexcept { return varint<10, 0x01>(); }
  float f32() noexcept { return std::bit_cast<float>(raw<uint32_t>()); }
  double f64() noexcept { return std::bit_cast<double>(raw<uint64_t>()); }

  // A variant index; at or above `count` is an invalid value.
  uint32_t variant(uint32_t count) noexcept {
    uint32_t i = u32();
    if (ok() && i >= count) fail(DecodeErrorKind::InvalidValue);
    return i;
  }

  // Length-prefixed raw bytes, viewed in place.
  std::span<const uint8_t> bytes_view() noexcept {
    uint64_t n = u64();
    if (n > remaining()) {
      fail(DecodeErrorKind::UnexpectedEnd);
      return {};
    }
    std::span<const uint8_t> s(p_, static_cast<size_t>(n));
    p_ += n;
    return s;
  }
  std::vector<uint8_t> bytes() {
    auto s = bytes_view();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  // Length-prefixed UTF-8 text.
  std::string_view string_view() noexcept;
  std::string string() {
    auto s = string_view();
    return std::string(s);
  }

  // Element count of a list whose elements take at least `min_element_size` bytes
  // each; a count the remaining input cannot hold fails with unexpected end before
  // anything is allocated.
  size_t count(size_t min_element_size = 1) noexcept {
    uint64_t n = u64();
    if (min_element_size == 0) min_element_size = 1;
    if (n > remaining() / min_element_size) {
      fail(DecodeErrorKind::UnexpectedEnd);
      return 0;
    }
    return static_cast<size_t>(n);
  }

 private:
  template <int MaxBytes, uint8_t LastMax>
  uint64_t varint() noexcept {
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    uint64_t v = 0;
    for (int i = 0; i < MaxBytes; ++i) {
      if (p_ == end_) {
        fail(DecodeErrorKind::UnexpectedEnd);
        return 0;
      }
      uint8_t b = *p_++;
      if (i == MaxBytes - 1) {
        if (b > LastMax) {
          fail(DecodeErrorKind::MalformedVarint);
          return 0;
        }
        return v | (uint64_t(b) << (7 * i));
      }
      v |= uint64_t(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return v;  // not reached
  }
  template <class U>
  U raw() noexcept {
    if (remaining() < sizeof(U)) {
      fail(DecodeErrorKind::UnexpectedEnd);
      return 0;
    }
    U v;
    std::memcpy(&v, p_, sizeof(U));
    p_ += sizeof(U);
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool failed_ = false;
  DecodeErrorKind kind_ = DecodeErrorKind::UnexpectedEnd;
};

}  // namespace vurn_proto
