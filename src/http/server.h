#pragma once
// The HTTP/1.1 server: plain HTTP, each request handled on a worker of its own
// so a slow handler never stalls other requests. There are no write time-outs
// (an event stream or a websocket lasts as long as its producer); a connection
// that sends no complete request head for the idle time-out, since it opened or
// since its last answer, is closed, and so is one whose request body sends
// nothing for the body time-out. Connections from this machine (from any of its
// addresses) are served only when they come from a live socket of the server's
// own user (or root); see listener.h and util/peer_user.h.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"
#include "util/error.h"
#include "util/peer_user.h"

namespace http {

struct ServerOptions {
  // An IP address, or a name resolved when the server starts (see listen_address.h).
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port (see Port())
  // Larger request bodies are refused from the request's head (or, chunked, once they pass it):
  // 413, or the route's own answer (Engine::OnBodyTooLarge), and the connection closes.
  size_t max_body_bytes = 24 * 1024 * 1024;
  // The body bytes held at once across all connections; a request that would pass it is answered
  // 503 and its connection closed. 0: four times max_body_bytes.
  size_t max_buffered_body_bytes = 0;
  // Bodies of at most small_body_bytes (the editing routes' JSON) may use the whole budget; larger
  // ones (uploads) together leave small_body_share of it to them, so that uploads holding the
  // budget never turn a small body away. The share is at most what leaves room in the budget for
  // one body of max_body_bytes, and a small body is at most the share.
  size_t small_body_bytes = 2 * 1024 * 1024;
  size_t small_body_share = 16 * 1024 * 1024;
  size_t network_threads = 4;
  // A connection that has sent no complete request head this long after it opened or after its
  // last answer left is closed; one with a request in progress (its handler running, its answer
  // or event stream being written) or upgraded to a websocket is never idle. 0: none is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A connection whose request body sends nothing this long is closed. 0: none is closed.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Connections open at once; a new one past it is closed as it is accepted. 0: the descriptor
  // limit in force at Start less the room the rest of the server needs.
  size_t max_connections = 0;
  // Stands in for the kernel's answers about a connection's far end (tests); empty: asked of the
  // kernel.
  util::PeerFactsSource peer_facts{};
};

// The timers of pong deadlines alive across the websockets of all servers (tests): one at most
// per connection.
size_t PongDeadlinesAlive();

class Server {
 public:
  Server(Engine& engine, ServerOptions options);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in the background; fails ("listen tcp <address>:<port>: <why>") when
  // the address cannot be resolved or bound.
  util::Status Start();
  // Serves until Stop() is called from another thread (or forever).
  void Wait();
  void Stop();
  // The bound port (after Start).
  uint16_t Port() const;
  // The body bytes that requests hold now, across all connections (after Start).
  size_t BufferedBodyBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
