/*
 * Serves canned HTTP replies from a background thread, so that a test can point a client at url()
 * and afterwards ask hits() what was requested. The constructor binds and starts the thread,
 * route() may change the table while it runs, and the destructor stops and joins it. The table and
 * the counters are shared between the two threads under one mutex.
 */
#pragma once
// A tiny HTTP/1.1 server for tests on 127.0.0.1 and a free port: each path answers with a
// fixed status and body; other paths get 404. One request per connection.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class HttpStub {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
  };

  HttpStub() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~HttpStub() {
    // Set before the poke connects: otherwise the thread could take the poke for a client and wait
    // for a request that never comes, and join() with it.
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Requests served per path.
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  void run() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      // The target is the key as sent, query included: "/a?x=1" does not find a route for "/a".
      const std::string path(request.target());
      Reply reply{404, "not found"};
      {
        std::lock_guard lock(mutex_);
        // Counted before the answer goes out, so a client holding its answer is already in hits();
        // paths without a route count too.
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      response.body() = reply.body;
      response.prepare_payload();
      response.keep_alive(false);
      http::write(socket, response, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};
