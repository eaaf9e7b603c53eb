#pragma once
// The HTTP/1.1 server: plain HTTP, each request handled on a worker of its own
// so a slow handler never stalls other requests. There are no write time-outs
// (an event stream or a websocket lasts as long as its producer); a connection
// that sends no complete request head for the idle time-out, since it opened or
// since its last answer, is closed, and so is one whose request body sends
// nothing for the body time-out. Connections from this machine are served only
// when they come from the server's own user (or root); see listener.h.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"
#include "util/error.h"

namespace http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port (see Port())
  // Larger request bodies are refused from the request's head (or, chunked, once they pass it):
  // 413, or the route's own answer (Engine::OnBodyTooLarge), and the connection closes.
  size_t max_body_bytes = 24 * 1024 * 1024;
  // The body bytes held at once across all connections; a request that would pass it is answered
  // 503 and its connection closed. 0: four times max_body_bytes.
  size_t max_buffered_body_bytes = 0;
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
};

class Server {
 public:
  Server(Engine& engine, ServerOptions options);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in the background; fails when the address cannot be bound.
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
