#pragma once
// The socket of one connection: asio's TCP socket as RESTinio uses it (RESTinio's traits take the
// socket type), with the few things the server does below the HTTP library. A `SocketLink` that
// the socket shares with the server's other parts lets them
//  - write an answer head of their own in place of the one RESTinio made (bodiless answers carry
//    no Content-Length, which RESTinio's answer builders always write), in the answer's turn;
//  - close the socket from any thread (a websocket after its close frame has left).
// The socket registers its link in the `SocketTable` of its network thread, under its peer
// address, on its first read.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace http {

class SocketLink;

// The links of the connections of one network thread, by peer address.
class SocketTable {
 public:
  void Add(const asio::ip::tcp::endpoint& peer, const std::shared_ptr<SocketLink>& link) EXCLUDES(mu_);
  void Remove(const asio::ip::tcp::endpoint& peer, const SocketLink* link) EXCLUDES(mu_);
  std::shared_ptr<SocketLink> Find(const asio::ip::tcp::endpoint& peer) EXCLUDES(mu_);

  // The table of the calling network thread (null elsewhere); set before the thread's loop runs.
  static SocketTable* Current();
  static void SetCurrent(SocketTable* table);

 private:
  util::Mutex mu_;
  std::map<asio::ip::tcp::endpoint, std::weak_ptr<SocketLink>> links_ GUARDED_BY(mu_);
};

class SocketLink : public std::enable_shared_from_this<SocketLink> {
 public:
  SocketLink(asio::ip::tcp::socket* socket, asio::any_io_executor executor) : socket_(socket), executor_(executor) {}
  ~SocketLink();
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  // Keeps `head` (a whole answer head, status line to the empty line) to be written in place of
  // the head of the answer whose status line carries the returned reason phrase.
  std::string HoldHead(std::string head) EXCLUDES(mu_);
  // Closes the socket on its network thread (from any thread); nothing when it is gone.
  void CloseSocket();

 private:
  friend class ConnectionSocket;
  // The held head whose marker begins `first` (the first bytes of a write), taken off the list.
  std::optional<std::string> TakeHead(std::string_view first) EXCLUDES(mu_);
  void Rebind(asio::ip::tcp::socket* from, asio::ip::tcp::socket* to) EXCLUDES(mu_);

  util::Mutex mu_;
  asio::ip::tcp::socket* socket_ GUARDED_BY(mu_);
  asio::any_io_executor executor_;
  std::map<uint64_t, std::string> heads_ GUARDED_BY(mu_);
  uint64_t next_head_ GUARDED_BY(mu_) = 1;
  std::atomic<size_t> held_{0};

 public:
  // Set by the socket when it registers the link.
  SocketTable* table = nullptr;
  asio::ip::tcp::endpoint peer;
};

class ConnectionSocket : public asio::ip::tcp::socket {
 public:
  explicit ConnectionSocket(asio::io_context& io) : asio::ip::tcp::socket(io) {}
  ConnectionSocket(ConnectionSocket&& other) noexcept;
  ConnectionSocket& operator=(ConnectionSocket&& other) noexcept;
  ~ConnectionSocket();

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    Link();
    asio::ip::tcp::socket::async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (link_ && link_->held_.load(std::memory_order_acquire) != 0) {
      auto it = asio::buffer_sequence_begin(buffers);
      if (it != asio::buffer_sequence_end(buffers)) {
        asio::const_buffer first(*it);
        if (auto head = link_->TakeHead(std::string_view(static_cast<const char*>(first.data()), first.size()))) {
          WriteInstead(buffers, std::move(*head), std::forward<Handler>(handler));
          return;
        }
      }
    }
    asio::ip::tcp::socket::async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The socket's link (made and registered on first use, on the socket's network thread).
  const std::shared_ptr<SocketLink>& Link();

 private:
  // Writes `head` in place of the first buffer and the other buffers as they are, and reports
  // all of the buffers written.
  template <class ConstBuffers, class Handler>
  void WriteInstead(const ConstBuffers& buffers, std::string head, Handler&& handler) {
    auto keep = std::make_shared<std::string>(std::move(head));
    std::vector<asio::const_buffer> out;
    size_t total = 0;
    bool first = true;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      total += b.size();
      out.push_back(first ? asio::buffer(*keep) : b);
      first = false;
    }
    auto ex = asio::get_associated_executor(handler, get_executor());
    asio::async_write(static_cast<asio::ip::tcp::socket&>(*this), std::move(out),
                      asio::bind_executor(ex, [keep, total, h = std::forward<Handler>(handler)](
                                                  const asio::error_code& ec, size_t) mutable {
                        h(ec, ec ? size_t{0} : total);
                      }));
  }

  std::shared_ptr<SocketLink> link_;
};

}  // namespace http
