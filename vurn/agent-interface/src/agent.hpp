#pragma once
// The agent object behind a VurnAgent handle.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <brolvane/common/async/close_signal.hpp>

#include "listener_backoff.hpp"
#include "session.hpp"

namespace vurn_agent_ffi {

struct RelayCfg {
  std::string host;
  std::string fingerprint;
  std::string room;
  std::uint16_t port = 0;
};
struct CloudCfg {
  std::string api_base;
  std::string token;
  std::string room;
  std::string agent_token;
};
struct StandaloneWsCfg {
  std::string url;
  std::string secret;
  std::string room;
  std::string agent_token;
};


// Everything the serve loop is handed at start.
struct ServeLoopInputs {
  boost::asio::any_io_executor runtime;  // sessions get strands of their own on it
  std::shared_ptr<vurn_net::VurnServer> server;
  std::optional<RelayCfg> relay;
  std::optional<CloudCfg> cloud;
  std::optional<StandaloneWsCfg> standalone_ws;
  std::shared_ptr<AgentShared> shared;
  async::CloseSignal stop;
  std::shared_ptr<std::atomic<bool>> finished;
  RetryPolicy retry;  // of the relay listeners
};

boost::asio::awaitable<void> serve_loop(ServeLoopInputs in);

struct VurnAgent {
  // The runtime: an io_context run by two worker threads.
  std::unique_ptr<boost::asio::io_context> io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex poll_mu;  // polls take turns
  std::shared_ptr<AgentShared> shared;
  std::string fingerprint;
  std::string pairing_token;
  async::CloseSignal stop;  // set by vurn_agent_shutdown; the serve loop watches it
  std::shared_ptr<std::atomic<bool>> serve_loop_finished;
  std::uint16_t port = 0;
};

}  // namespace vurn_agent_ffi
