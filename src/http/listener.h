#pragma once
// The listening socket of one network thread, in place of RESTinio's acceptor (which stops
// accepting for good on a listener whose accept failed once). It hands each accepted connection to
// RESTinio's connection factory, after two checks made before a byte of it is read:
//  - every connection is put to the peer check (util::AdmitPeer): one from this machine (its far
//    end a socket of this machine, or its address one of the machine's own) is let in only when
//    its far end is a live socket of the server's own user or of root; others are closed, and
//    the first of a run of refusals is logged;
//  - past the connection cap, a new connection is closed at once rather than left waiting in the
//    kernel's queue while the descriptors run out.
// Accepting never ends: after a failed accept (a full descriptor table, no memory for a socket)
// the listener pauses a moment and accepts again, the cause logged once per burst of failures; a
// connection whose checks or start fail is closed, and the next one is accepted.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/restinio_glue.h"
#include "util/peer_user.h"

namespace http {

// The connections open across all listeners of a server, against its cap. A slot is held by the
// socket of its connection until that socket closes.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  explicit ConnectionCount(size_t cap) : cap_(cap) {}
  // A slot, or null when the cap is reached.
  std::shared_ptr<void> Take();
  size_t Open() const { return open_.load(std::memory_order_relaxed); }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  std::atomic<size_t> open_{0};
};

// The cap for a descriptor limit: room is left for the files, the index and the provider calls.
size_t ConnectionCapFor(uint64_t open_file_limit);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Factory = restinio::impl::connection_factory_t<Traits>;

  Listener(asio::io_context& io, std::shared_ptr<Factory> factory, std::shared_ptr<ConnectionCount> count);
  // Binds the IP address (empty: every address) and listens (throws as asio does when it cannot);
  // `reuse_port` lets the other network threads' listeners share the port.
  void Open(const std::string& address, uint16_t port, bool reuse_port);
  uint16_t Port() const { return port_; }
  // Begins accepting; then on the listener's network thread only.
  void Start();
  void Close();

  // The user ids let in from this machine besides root (the server's own: its effective user).
  uid_t own_user;
  // What the kernel reports about a connection's far end; empty: the kernel is asked (tests set it).
  util::PeerFactsSource peer_facts;

 private:
  void AcceptNext();
  // Accepts again after a moment.
  void AcceptLater();
  void OnAccept(const asio::error_code& ec);
  // Handles what an accept gave; true when accepting is to pause a moment.
  bool TakeAccepted(const asio::error_code& ec);
  // Whether the accepted connection may be served; logs the first refusal of a run.
  bool Admit(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);

  asio::io_context& io_;
  std::shared_ptr<Factory> factory_;
  std::shared_ptr<ConnectionCount> count_;
  asio::ip::tcp::acceptor acceptor_;
  ConnectionSocket socket_;
  asio::steady_timer pause_;
  util::PeerUsers peer_users_;
  uint16_t port_ = 0;
  bool closed_ = false;
  bool failing_ = false;  // a burst of failed accepts is going on (logged once)
  bool refusing_ = false;  // a run of refused connections is going on (logged once)
  bool breaking_ = false;  // a run of connections whose checks or start failed (logged once)
  bool full_ = false;     // at the cap (logged once until a connection is let in again)
};

}  // namespace http
