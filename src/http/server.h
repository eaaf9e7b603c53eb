#pragma once
// The HTTP/1.1 server: plain HTTP, no read, write or idle time-outs (an event
// stream lasts as long as its producer), each request handled on a worker of
// its own so a slow handler never stalls other requests.
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"
#include "util/error.h"

namespace http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port (see Port())
  size_t max_body_bytes = 24 * 1024 * 1024;  // larger request bodies are refused
  size_t network_threads = 4;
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
