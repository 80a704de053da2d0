#pragma once
// The direct pairing of the host that a copy of the application runs in a temporary home,
// as its host page would show it: the identity's fingerprint from the data folder, once
// the host has written it, on loopback at the listen port.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppProcess.hpp"
#include "brolvane/common/encoding.hpp"
#include "vurn_net/identity.hpp"
#include "vurn_proto/pairing.hpp"

namespace app_test {

// `key`: the connection key the pairing carries; none: the viewer gives it.
inline std::optional<std::string> hostDirectPairing(const TempHome& home, int port, std::chrono::milliseconds limit,
                                                    std::optional<std::string> key = std::nullopt) {
  const auto cert = home.path() / "data" / "brol-vurn" / "agent-cert.der";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(cert, std::ios::binary);
    std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), {});
    if (!der.empty()) {
      vurn_proto::Pairing p;
      p.host = "127.0.0.1";
      p.port = static_cast<uint16_t>(port);
      p.fingerprint = brolvane::common::base64url_encode(vurn_net::sha256(der));
      if (key) p.token = *key;
      return p.to_string();
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace app_test
