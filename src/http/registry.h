#pragma once
// What outlives single requests on one network thread: its open streams (by connection, so that
// they learn when the peer has gone) and websockets, and its sockets' links. At server stop every
// stream and websocket ends.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/restinio_glue.h"

namespace http {

class ChunkedStream;
struct WsCore;

class Registry {
 public:
  void AddStream(restinio::connection_id_t id, const std::shared_ptr<ChunkedStream>& s);
  void ConnectionClosed(restinio::connection_id_t id);
  void AddSocket(const std::shared_ptr<WsCore>& ws);
  // Ends every stream and websocket (server stop).
  void CloseAll();

  asio::io_context* io = nullptr;
  SocketTable sockets;  // the links of this loop's connections

 private:
  std::mutex mu_;
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<ChunkedStream>>> streams_;
  std::vector<std::weak_ptr<WsCore>> websockets_;
  bool stopping_ = false;
};

}  // namespace http
