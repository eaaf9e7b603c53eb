/*
 * Accepts connections on one thread and serves each on its own, and takes it all down in a fixed
 * order: wake and join the acceptor, shut the sockets down, join the serving threads, close.
 */
#include "support/loopback_server.h"

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackServer::LoopbackServer(int backlog, bool no_delay, Serve serve)
    : no_delay_(no_delay), serve_(std::move(serve)) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(backlog);
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::AcceptLoop() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    if (stopping_) return;
    if (ec) continue;
    if (no_delay_) sock->set_option(tcp::no_delay(true), ec);
    std::lock_guard l(mu_);
    sockets_.push_back(sock);
    conns_.emplace_back([this, sock] { serve_(sock); });
  }
}

void LoopbackServer::Stop() {
  // Only the first caller does the work; a later one returns at once, even if the first is still
  // joining.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  // Wake the blocking accept with a connection of our own, then close.
  {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  accept_thread_.join();
  acceptor_.close(ec);
  // With the acceptor joined, no thread can be added. Shutdown ends reads still blocked on the
  // sockets, and the list is swapped out so that the joins run without holding mu_.
  std::list<std::thread> conns;
  {
    std::lock_guard l(mu_);
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  std::lock_guard l(mu_);
  for (auto& s : sockets_) s->close(ec);
}

}  // namespace testing_support
