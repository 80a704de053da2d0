#pragma once
// A real mosh-server on 127.0.0.1 for one test, ended by its pid when the fixture goes.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mosh_e2e {

class MoshServer {
 public:
  // Starts mosh-server running a plain bash with prompt "$ "; nullopt if it cannot be started.
  static std::unique_ptr<MoshServer> start();

  MoshServer(const MoshServer&) = delete;
  MoshServer& operator=(const MoshServer&) = delete;
  ~MoshServer();

  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& key() const { return key_; }
  pid_t pid() const { return pid_; }

 private:
  MoshServer() = default;
  uint16_t port_ = 0;
  std::vector<uint8_t> key_;
  pid_t pid_ = -1;
};

// A free UDP port on 127.0.0.1 (bound once, then released).
uint16_t free_udp_port();

}  // namespace mosh_e2e
