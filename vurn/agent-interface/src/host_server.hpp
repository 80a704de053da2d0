#pragma once
// What the agent needs of its QUIC server: binding, configuration, pairing strings and
// the two ways a QUIC viewer arrives.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session.hpp"

namespace vurn_agent_ffi {

class HostServer {
 public:
  virtual ~HostServer() = default;

  virtual std::uint16_t port() const = 0;
  virtual std::string token() const = 0;
  virtual std::string fingerprint() const = 0;
  virtual void set_auth_token(std::string token) = 0;
  virtual void set_separate_key(bool on) = 0;
  virtual void set_allowlist(const std::vector<std::string>& entries) = 0;
  // Installs the share-link check (nullopt admits, else a refusal code).
  using LinkCheck = std::function<std::optional<std::uint16_t>(const vurn_proto::GuestTicketClaims&)>;
  virtual void set_guest_policy(LinkCheck check) = 0;
  virtual void set_share_secret(std::optional<std::string> secret) = 0;

  virtual std::string pairing(const std::string& advertise_host) const = 0;
  virtual std::string relay_pairing(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                                    const std::string& room) const = 0;
  virtual std::string websocket_pairing() const = 0;
  virtual std::string cloudflare_pairing() const = 0;

  // The next admitted direct viewer; an error text only when the endpoint is closed.
  virtual boost::asio::awaitable<std::expected<QuicViewer, std::string>> accept() = 0;
  virtual boost::asio::awaitable<std::expected<QuicViewer, std::string>> serve_one_via_relay(
      std::string host, std::uint16_t port, std::string fingerprint, std::string room) = 0;
  // Closes the endpoint.
  virtual void close() = 0;
};

// Binds the QUIC server (blocking). The error is the server error's display text.
std::expected<std::unique_ptr<HostServer>, std::string> bind_host_server(boost::asio::any_io_executor ex,
                                                                         const std::string& ip, bool v6,
                                                                         std::uint16_t port,
                                                                         const std::string& data_dir);

void set_advertised_caps(std::uint64_t mask);
void wipe_identity(const std::string& data_dir);
std::string gen_connection_code();

}  // namespace vurn_agent_ffi
