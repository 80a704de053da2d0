#pragma once
// The symmetric key of one mosh session: the 16 bytes announced by the server.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace mosh_crypto::session_key {

class SessionKey {
 public:
  static constexpr std::size_t kSize = 16;

  // Only exactly 16 bytes make a key; they are the AES-128 key as they stand.
  static std::optional<SessionKey> from_bytes(std::span<const uint8_t> bytes);

  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  SessionKey(SessionKey&& other) noexcept;
  SessionKey& operator=(SessionKey&& other) noexcept;
  ~SessionKey();

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  explicit SessionKey(std::span<const uint8_t, kSize> bytes);
  void wipe() noexcept;
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace mosh_crypto::session_key

namespace mosh_crypto {
using session_key::SessionKey;
}
