#pragma once
// A live Eternal Terminal session. Opening connects, proves the session id and passkey
// and starts the pump thread "et-pump", which from then on owns the connection: it
// sends queued input and resizes, collects terminal output, keeps the link alive with
// keep-alives every 5 s and reconnects on its own, resending what the server lacks.
// Callers only queue commands and drain output; nothing after the opening blocks on
// the network, and nothing after it is reported but the end (`is_closed`).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "et_client/error.hpp"

namespace et_client::session {

struct SessionCmd {
  struct Input {
    std::vector<uint8_t> bytes;
  };
  struct Resize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;
  };
  struct Close {};
  std::variant<Input, Resize, Close> kind;
};

// Undrained output above which the pump stops reading the socket until the caller
// drains (TCP then holds the server back; nothing is dropped).
inline constexpr size_t kOutputHighWater = 64u << 20;

struct Shared;

class EtSession {
 public:
  // Blocks for the whole opening exchange (connect 5 s per address, then up to 10 s
  // for each reply and for INITIAL_RESPONSE).
  static std::expected<EtSession, EtError> open(const std::string& host, uint16_t port, const std::string& client_id,
                                               const std::string& passkey);

  EtSession(EtSession&&) noexcept;
  EtSession& operator=(EtSession&&) noexcept;
  EtSession(const EtSession&) = delete;
  EtSession& operator=(const EtSession&) = delete;
  // Closes; the pump ends on its own and is never joined.
  ~EtSession();

  // Queue terminal input (a copy; empty input sends an empty TERMINAL_BUFFER) or a
  // resize. Discarded once the session has ended.
  void write(std::span<const uint8_t> bytes);
  void resize(uint16_t cols, uint16_t rows, uint16_t pixel_width, uint16_t pixel_height);
  // Takes all output received so far (possibly none).
  std::vector<uint8_t> drain_output();
  // The same, handed to `take` as a view valid for the call; the storage is used again
  // for the output to come.
  void drain_output_with(const std::function<void(std::span<const uint8_t>)>& take);
  bool is_closed() const;
  // Stops reconnecting, queues Close and shuts the socket down; returns at once.
  void close();

 private:
  explicit EtSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace et_client::session

namespace et_client {
using session::EtSession;
}
