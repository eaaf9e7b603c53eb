#pragma once
// What outlives single requests on one network thread: its open streams (by connection, so that
// they learn when the peer has gone) and websockets, and its sockets' links. At server stop every
// stream and websocket ends.
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/restinio_glue.h"

namespace http {

class ChunkedStream;
class CloseWatch;
struct WsCore;

class Registry {
 public:
  // A stream added for a connection that is no longer open (its peer left while the handler was
  // still busy) is closed at once.
  void AddStream(restinio::connection_id_t id, const std::shared_ptr<ChunkedStream>& s);
  void ConnectionOpened(restinio::connection_id_t id);
  // Fires `watch` when the connection closes (at once when it is no longer open): a request in
  // flight learns that its client went away before its answer has ended.
  void WatchClose(restinio::connection_id_t id, const std::shared_ptr<CloseWatch>& watch);
  // Closed, or handed over to a websocket: it carries no more streams.
  void ConnectionClosed(restinio::connection_id_t id);
  void AddSocket(const std::shared_ptr<WsCore>& ws);
  // Ends every stream and websocket (server stop).
  void CloseAll();
  // Runs the requests of one connection one after another, in the order they came, so each sees
  // what the ones before it did: `start` is called at once when none of the connection's requests
  // is being served, else once the ones before it have ended. What `start` begins calls
  // TurnDone when it has served its request (also when it could not be served).
  void InTurn(restinio::connection_id_t id, std::function<void()> start);
  void TurnDone(restinio::connection_id_t id);

  asio::io_context* io = nullptr;
  SocketTable sockets;  // the links of this loop's connections

 private:
  std::mutex mu_;
  std::unordered_set<restinio::connection_id_t> open_;
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<ChunkedStream>>> streams_;
  std::vector<std::weak_ptr<WsCore>> websockets_;
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<CloseWatch>>> close_watches_;
  bool stopping_ = false;
  void FireCloseWatches(restinio::connection_id_t id);
  std::mutex turns_mu_;
  // Per connection with a request being served: the starts of the requests waiting behind it
  // (a few at most, as the connections take only a few pipelined requests; an empty list
  // allocates nothing).
  std::unordered_map<restinio::connection_id_t, std::vector<std::function<void()>>> turns_;
};

}  // namespace http
