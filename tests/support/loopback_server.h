#pragma once
// The listening half of the test fakes: a TCP server on 127.0.0.1 (an ephemeral port) with one
// thread that accepts and one thread that serves each connection. Stop() (the destructor at the
// latest) wakes the accept, shuts every connection down and joins every thread.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>  // before asio, whose coroutine header needs std::exchange
#include <vector>

#include <boost/asio.hpp>

namespace testing_support {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Serve = std::function<void(const std::shared_ptr<Socket>&)>;

  // Listens at once; `serve` runs on a thread of its own for each connection.
  LoopbackServer(int backlog, bool no_delay, Serve serve);
  ~LoopbackServer();  // Stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // True once Stop() has begun: serving threads end their connection.
  bool Stopping() const { return stopping_.load(); }
  void Stop();

 private:
  void AcceptLoop();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  bool no_delay_;
  Serve serve_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::thread> conns_;
  std::vector<std::shared_ptr<Socket>> sockets_;
};

}  // namespace testing_support
