/*
 * Carries each connection over two Pipes, one per direction, each with a reader and a writer
 * thread joined by a queue of chunks with due times. The accept thread opens the onward socket and
 * registers both descriptors and Pipes under mutex_. DelayRelay owns the descriptors and the Pipes
 * only borrow them, so shutdown runs in order: end accepting, stop the Pipes, join them, close the
 * sockets.
 */
#pragma once
// A TCP relay on loopback that holds every byte back for a fixed time in each direction,
// so that a client talking to a server through it sees a link of twice that round trip
// (and no bandwidth limit of its own). Every accepted connection is relayed to
// 127.0.0.1:target; the relay stops its threads and closes every socket when destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  DelayRelay(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    // The port was left 0 for the system to choose; this reads back the one that port() reports.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~DelayRelay() {
    // Set before the shutdown that wakes accept(). Once the acceptor is joined, no further Pipe
    // can appear.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    // Joining comes before closing, so that no thread can use a descriptor number that has been
    // reused.
    for (auto& p : pipes_) p->stop();
    for (auto& p : pipes_) p->join();
    for (int fd : sockets_) ::close(fd);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  // One direction: a reader stamps each chunk with its arrival, a writer sends it on
  // once its time has come.
  class Pipe {
   public:
    Pipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
      reader_ = std::thread([this] { readLoop(); });
      writer_ = std::thread([this] { writeLoop(); });
    }
    void stop() {
      {
        // Changing the flag under the mutex keeps the writer from missing the wake-up between its
        // check and its sleep. The shutdowns then release threads blocked in read or write.
        std::lock_guard lock(mutex_);
        stopped_ = true;
      }
      ready_.notify_all();
      ::shutdown(from_, SHUT_RDWR);
      ::shutdown(to_, SHUT_RDWR);
    }
    void join() {
      reader_.join();
      writer_.join();
    }

   private:
    struct Chunk {
      Clock::time_point due;
      std::vector<char> bytes;
    };
    void readLoop() {
      std::vector<char> buf(256 * 1024);
      while (true) {
        const ssize_t n = ::read(from_, buf.data(), buf.size());
        std::lock_guard lock(mutex_);
        // End of stream and errors are treated alike; chunks already queued are still delivered.
        if (n <= 0) {
          ended_ = true;
          ready_.notify_all();
          return;
        }
        // Due times count from arrival, so delays do not add up: with 10 ms, chunks arriving at 0
        // and 3 ms leave at 10 and 13 ms.
        queue_.push_back({Clock::now() + delay_, std::vector<char>(buf.begin(), buf.begin() + n)});
        ready_.notify_all();
      }
    }
    void writeLoop() {
      std::unique_lock lock(mutex_);
      while (true) {
        // A stop discards what is queued, while an end of input is passed on only once the queue
        // is empty.
        ready_.wait(lock, [&] { return stopped_ || ended_ || !queue_.empty(); });
        if (stopped_) return;
        if (queue_.empty()) {  // the sender finished: so does this direction
          ::shutdown(to_, SHUT_WR);
          return;
        }
        const auto due = queue_.front().due;
        if (Clock::now() < due) {
          // Only a stop cuts this wait short; later chunks are due no earlier than the front one.
          ready_.wait_until(lock, due, [&] { return stopped_; });
          continue;
        }
        Chunk c = std::move(queue_.front());
        queue_.pop_front();
        // Writing may block, and the reader needs the lock to stamp arrivals on time.
        lock.unlock();
        size_t at = 0;
        while (at < c.bytes.size()) {
          const ssize_t w = ::write(to_, c.bytes.data() + at, c.bytes.size() - at);
          if (w <= 0) break;
          at += static_cast<size_t>(w);
        }
        lock.lock();
        if (at < c.bytes.size()) return;
      }
    }
    int from_, to_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
    bool ended_ = false, stopped_ = false;
    std::thread reader_, writer_;
  };

  void acceptLoop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Nagle's algorithm could hold small writes back and add to the configured delay.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      // Checked again because the stop may have come during connect(); these sockets are not yet
      // registered, so they are closed here.
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      sockets_.push_back(client);
      sockets_.push_back(server);
      pipes_.push_back(std::make_unique<Pipe>(client, server, delay_));
      pipes_.push_back(std::make_unique<Pipe>(server, client, delay_));
    }
  }

  uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Held by pointer because a Pipe's threads keep its address, which must not change when the
  // vector grows.
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::vector<int> sockets_;
};
