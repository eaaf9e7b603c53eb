#pragma once
// The socket of one connection: asio's TCP socket as RESTinio uses it (RESTinio's traits take the
// socket type), with the few things the server does below the HTTP library. A `SocketLink` that
// the socket shares with the server's other parts lets them
//  - write an answer head of their own in place of the one RESTinio made (bodiless answers carry
//    no Content-Length, which RESTinio's answer builders always write), in the answer's turn;
//  - close the socket from any thread (a websocket after its close frame has left);
//  - hold request bodies to their limits before RESTinio reads them (see body_guard.h): when the
//    table has body rules, the socket reads for RESTinio through the connection's framer;
//  - hold a websocket's incoming frames to its message limit from their headers (ws_frame_gate.h);
//  - close a connection that has sent no complete request head for the table's idle time since it
//    opened or since its last answer left. A connection with a request in progress (its handler
//    running, its answer being written, an event stream), with the bytes of a request waiting to
//    be read, or that is no HTTP any more (a websocket) is not idle. A connection closed as idle
//    reads nothing more, so a request that arrives as it closes is never run;
//  - close a connection whose request body has sent nothing for the table's body time.
// The socket registers its link in the `SocketTable` of its network thread, under its peer
// address, on its first read.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_guard.h"
#include "http/ws_frame_gate.h"
#include "util/mutex.h"

namespace http {

class SocketLink;

// The links of the connections of one network thread, by peer address.
class SocketTable {
 public:
  void Add(const asio::ip::tcp::endpoint& peer, const std::shared_ptr<SocketLink>& link) EXCLUDES(mu_);
  void Remove(const asio::ip::tcp::endpoint& peer, const SocketLink* link) EXCLUDES(mu_);
  std::shared_ptr<SocketLink> Find(const asio::ip::tcp::endpoint& peer) EXCLUDES(mu_);
  // Once the table's network thread has stopped for good: drops the reads its links hold for
  // RESTinio. A held read's handler owns its connection, and the connection its socket's link, so
  // a loop torn down with reads in flight would keep both (and all they hold) for good.
  void DropReads() EXCLUDES(mu_);

  // The table of the calling network thread (null elsewhere); set before the thread's loop runs.
  static SocketTable* Current();
  static void SetCurrent(SocketTable* table);

  // The body rules of the table's connections; set before serving.
  void SetRules(BodyRules rules) { rules_ = rules; }
  const std::optional<BodyRules>& Rules() const { return rules_; }

  // Closes the table's idle connections and those whose request body stalls (see SocketLink):
  // checks them on `io`, the loop of the table's network thread, a few times per limit. Set before
  // serving; a zero limit checks none.
  void WatchIdle(asio::io_context& io, std::chrono::milliseconds idle_limit,
                 std::chrono::milliseconds body_limit);
  std::chrono::milliseconds IdleLimit() const { return idle_limit_; }
  std::chrono::milliseconds BodyLimit() const { return body_limit_; }
  bool Watching() const { return idle_limit_.count() > 0 || body_limit_.count() > 0; }
  // Once the loop has stopped for good: no more checks.
  void StopWatchingIdle() { idle_timer_.reset(); }

 private:
  void ArmIdleCheck();
  void CloseIdle() EXCLUDES(mu_);

  util::Mutex mu_;
  std::map<asio::ip::tcp::endpoint, std::weak_ptr<SocketLink>> links_ GUARDED_BY(mu_);
  std::optional<BodyRules> rules_;
  std::chrono::milliseconds idle_limit_{0};
  std::chrono::milliseconds body_limit_{0};
  std::shared_ptr<asio::steady_timer> idle_timer_;  // network thread only
};

// A read RESTinio waits for: its buffer, and its handler with the executor to run it on.
struct PendingRead {
  asio::mutable_buffer buffer;
  std::move_only_function<void(const asio::error_code&, size_t)> handler;
  asio::any_io_executor executor;
};

class SocketLink : public std::enable_shared_from_this<SocketLink> {
 public:
  SocketLink(asio::ip::tcp::socket* socket, asio::any_io_executor executor)
      : socket_(socket), executor_(executor) {}
  ~SocketLink();
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  // Keeps `head` (a whole answer head, status line to the empty line) to be written in place of
  // the head of the answer whose status line carries the returned reason phrase.
  std::string HoldHead(std::string head) EXCLUDES(mu_);
  // Closes the socket on its network thread (from any thread); nothing when it is gone.
  void CloseSocket();
  // Holds the websocket's incoming frames to the message limit from their headers: a frame or a
  // message that announces more (or a malformed close frame) is not read, and `on_refused` (on the
  // network thread, with the close code that answers it) closes the connection. From any thread,
  // before the websocket reads.
  void LimitFrames(size_t max_message_bytes, std::function<void(int)> on_refused) EXCLUDES(mu_);

  // ---- on the socket's network thread ----
  bool Guarded() const { return framer_.has_value(); }
  // The ticket of the next request RESTinio hands over (none when the bodies are not followed).
  std::shared_ptr<BodyTicket> NextTicket() { return framer_ ? framer_->NextTicket() : nullptr; }

 private:
  friend class ConnectionSocket;
  friend class SocketTable;
  // The held head whose marker begins `first` (the first bytes of a write), taken off the list.
  std::optional<std::string> TakeHead(std::string_view first) EXCLUDES(mu_);
  void Rebind(asio::ip::tcp::socket* from, asio::ip::tcp::socket* to) EXCLUDES(mu_);
  // Reads for RESTinio through the framer.
  void Read(PendingRead read);
  void ReadSocket();
  void OnSocketRead(const asio::error_code& ec, size_t n);
  void Complete(const asio::error_code& ec);
  // RESTinio closed or cancelled the socket: a read held back completes as aborted.
  void Stopped();
  // The bytes about to reach a websocket, through its frame limit; false once refused.
  bool PassFrames(std::string_view bytes) EXCLUDES(mu_);
  // Idle connections (network thread).
  bool WatchesIdle() const { return idle_watched_; }
  void WriteStarted() { ++writes_; }
  void WriteEnded() {
    --writes_;
    idle_since_ = std::chrono::steady_clock::now();
  }
  bool Idle();
  // Closes the connection when it is idle past `idle_limit`, or when its request body has sent
  // nothing for `body_limit` (a zero limit: never).
  void CloseIfIdle(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle_limit,
                   std::chrono::milliseconds body_limit);
  // Shuts the socket down; what it reads from now on is dropped.
  void ShutDown();

  util::Mutex mu_;
  asio::ip::tcp::socket* socket_ GUARDED_BY(mu_);
  asio::any_io_executor executor_;
  std::map<uint64_t, std::string> heads_ GUARDED_BY(mu_);
  uint64_t next_head_ GUARDED_BY(mu_) = 1;
  std::atomic<size_t> held_{0};
  // The reading side (network thread only).
  std::optional<RequestFramer> framer_;
  std::vector<char> in_;  // bytes read from the peer
  std::string out_;       // bytes for RESTinio
  size_t out_pos_ = 0;
  std::optional<PendingRead> pending_;
  bool parked_ = false;  // the peer ended while its request was refused: held until RESTinio closes
  // The websocket's frame limit, handed over under mu_ and taken up on the network thread.
  std::atomic<bool> frame_limit_offered_{false};
  size_t offered_frame_limit_ GUARDED_BY(mu_) = 0;
  std::function<void(int)> offered_on_refused_ GUARDED_BY(mu_);
  std::optional<WsFrameGate> frame_gate_;
  std::function<void(int)> on_frames_refused_;
  bool frames_refused_ = false;  // nothing more is read for the websocket
  // Idle connections (network thread).
  bool idle_watched_ = false;
  int writes_ = 0;  // writes on their way to the socket
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
  bool shut_ = false;  // closed by the checks: nothing more is read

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

  // The connection's place among the server's open connections, given back when the socket closes.
  void HoldSlot(std::shared_ptr<void> slot) { slot_ = std::move(slot); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const auto& link = Link();
    if (!link->Guarded()) {
      asio::ip::tcp::socket::async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    auto ex = asio::get_associated_executor(handler, get_executor());
    link->Read(PendingRead{
        asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)),
        [h = std::forward<Handler>(handler)](const asio::error_code& ec, size_t n) mutable { h(ec, n); },
        asio::any_io_executor(ex)});
  }

  // RESTinio's ends of the socket, told to the link.
  void close();
  void close(asio::error_code& ec);
  void cancel(asio::error_code& ec);

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (link_ && link_->WatchesIdle()) {
      // A connection whose answer is still being written is not idle; its idle time counts
      // from the end of the write.
      link_->WriteStarted();
      auto ex = asio::get_associated_executor(handler, get_executor());
      WriteSome(buffers, asio::bind_executor(ex, [link = link_, h = std::forward<Handler>(handler)](
                                                     const asio::error_code& ec, size_t n) mutable {
                  link->WriteEnded();
                  h(ec, n);
                }));
      return;
    }
    WriteSome(buffers, std::forward<Handler>(handler));
  }

  // The socket's link (made and registered on first use, on the socket's network thread).
  const std::shared_ptr<SocketLink>& Link();

 private:
  template <class ConstBuffers, class Handler>
  void WriteSome(const ConstBuffers& buffers, Handler&& handler) {
    if (link_ && link_->held_.load(std::memory_order_acquire) != 0) {
      auto it = asio::buffer_sequence_begin(buffers);
      if (it != asio::buffer_sequence_end(buffers)) {
        asio::const_buffer first(*it);
        if (auto head =
                link_->TakeHead(std::string_view(static_cast<const char*>(first.data()), first.size()))) {
          WriteInstead(buffers, std::move(*head), std::forward<Handler>(handler));
          return;
        }
      }
    }
    asio::ip::tcp::socket::async_write_some(buffers, std::forward<Handler>(handler));
  }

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
  std::shared_ptr<void> slot_;
};

}  // namespace http
