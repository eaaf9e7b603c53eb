#pragma once
// The websocket hub: the front end's connections, each subscribed to one novel
// through the query value "novel_id", and the notices pushed to them. Notices
// only travel from the server to the clients; what a client sends is read and
// thrown away.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/base/notices.h"
#include "http/context.h"
#include "util/json.h"

namespace ws {

// One notice: {"type", "novel_id" (left out when empty), "payload" (left out when null)}.
struct Message {
  std::string type;
  std::string novel_id;
  util::json::Value payload;

  util::json::Ordered ToJSON() const;
};

// The timings and limits of every connection.
struct HubOptions {
  std::chrono::milliseconds ping_period{30'000};  // a ping this often
  std::chrono::milliseconds pong_wait{60'000};    // no pong for this long ends the connection
  std::chrono::milliseconds write_wait{10'000};   // a frame not written in this time ends it
  size_t max_message_bytes = 512;                 // a longer incoming message ends it
  size_t send_queue = 256;                        // notices waiting per client; one more drops it
  size_t max_clients = 256;                       // open connections; the next one is refused (503)
};

class Hub : public ai::Notices {
 public:
  explicit Hub(HubOptions options = {});
  // Ends the loop and every connection.
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler of GET /api/ws.
  void HandleWebSocket(http::Context& ctx);

  // Takes a place among the max_clients open connections (none free: kFull, and
  // `upgrade` is not called), upgrades through `upgrade` (which gets the
  // connection's handlers and gives the connection, or null when the upgrade
  // failed: kUpgradeFailed), then registers the client and starts serving it on
  // the connection's event loop. A connection without a loop of its own is
  // served by a thread the hub starts for it and joins.
  using UpgradeFn = std::function<std::shared_ptr<http::WebSocket>(http::WebSocketHandlers)>;
  enum class ConnectResult { kConnected, kFull, kUpgradeFailed };
  ConnectResult TryConnect(const std::string& novel_id, const UpgradeFn& upgrade);
  // TryConnect, true when connected.
  bool Connect(const std::string& novel_id, const UpgradeFn& upgrade) {
    return TryConnect(novel_id, upgrade) == ConnectResult::kConnected;
  }

  // Offers the message to every client of the novel (exact comparison; the
  // empty id reaches the clients that gave none) without waiting; a client
  // whose queue is full misses it and is dropped.
  void BroadcastToNovel(const std::string& novel_id, const Message& msg);

  void NotifyRefreshAssets(const std::string& novel_id, const std::string& reason) override;
  // No list (nullopt) is sent as null.
  void NotifyChapterAssetsDone(const std::string& novel_id,
                               const std::optional<std::vector<std::string>>& ids) override;
  void NotifyImportProgress(const std::string& novel_id, int progress, int done_count, int total_count,
                            const std::string& message) override;
  void NotifyImportComplete(const std::string& novel_id, bool success, int chapter_count,
                            const std::string& error) override;
  void NotifyAssetQueueUpdate(const std::string& novel_id, int64_t queue_length,
                              const std::string& current_title) override;

  // Clients in the set right now.
  size_t ClientCount() const;
  // Connections the hub holds open: the clients in the set and the dropped ones
  // whose connection has not ended yet. At most max_clients.
  size_t OpenConnections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ws
