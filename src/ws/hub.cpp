#include "ws/hub.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "util/log.h"

namespace ws {

using Clock = std::chrono::steady_clock;
using util::json::Ordered;
using util::json::Value;

Ordered Message::ToJSON() const {
  Ordered o = Ordered::object();
  o["type"] = type;
  if (!novel_id.empty()) o["novel_id"] = novel_id;
  if (!payload.is_null()) o["payload"] = Ordered(payload);
  return o;
}

// One connection.
struct Client {
  std::string novel_id;
  size_t capacity;
  std::shared_ptr<http::WebSocket> conn;

  // The outgoing queue; closed only by the hub's loop when the client leaves the set.
  std::mutex q_mu;
  std::condition_variable q_cv;
  std::deque<std::string> queue;
  bool queue_closed = false;

  // What the reader watches: the end of the connection and the pong deadline.
  std::mutex r_mu;
  std::condition_variable r_cv;
  bool conn_ended = false;
  Clock::time_point read_deadline;

  std::atomic<bool> dropping{false};

  Client(std::string id, size_t cap) : novel_id(std::move(id)), capacity(cap) {}

  bool TryPush(const std::string& bytes) {
    std::lock_guard l(q_mu);
    if (queue_closed || queue.size() >= capacity) return false;
    queue.push_back(bytes);
    q_cv.notify_one();
    return true;
  }
  void CloseQueue() {
    std::lock_guard l(q_mu);
    queue_closed = true;
    q_cv.notify_all();
  }
  void ConnectionEnded() {
    std::lock_guard l(r_mu);
    conn_ended = true;
    r_cv.notify_all();
  }
};

struct Hub::Core : std::enable_shared_from_this<Hub::Core> {
  HubOptions options;

  std::set<std::shared_ptr<Client>> clients;
  mutable std::shared_mutex clients_mu;

  // The hand-over to the loop: a joining or leaving client waits until the loop has dealt with it.
  enum class Op { Register, Unregister };
  std::mutex h_mu;
  std::condition_variable h_loop_cv;
  std::condition_variable h_sender_cv;
  std::deque<std::pair<Op, std::shared_ptr<Client>>> ops;
  uint64_t handed = 0;
  uint64_t taken = 0;
  bool stopped = false;

  std::thread loop;

  void HandOver(Op op, std::shared_ptr<Client> c) {
    std::unique_lock l(h_mu);
    if (stopped) return;
    ops.emplace_back(op, std::move(c));
    uint64_t ticket = ++handed;
    h_loop_cv.notify_one();
    h_sender_cv.wait(l, [&] { return taken >= ticket || stopped; });
  }

  void Run() {
    while (true) {
      std::pair<Op, std::shared_ptr<Client>> item;
      {
        std::unique_lock l(h_mu);
        h_loop_cv.wait(l, [&] { return !ops.empty() || stopped; });
        if (stopped) return;
        item = std::move(ops.front());
        ops.pop_front();
      }
      size_t n;
      if (item.first == Op::Register) {
        {
          std::unique_lock w(clients_mu);
          clients.insert(item.second);
          n = clients.size();
        }
        util::Logf("[WS] 客户端已连接，当前连接数: {}", n);
      } else {
        {
          std::unique_lock w(clients_mu);
          if (clients.erase(item.second) > 0) item.second->CloseQueue();
          n = clients.size();
        }
        util::Logf("[WS] 客户端已断开，当前连接数: {}", n);
      }
      // The sender goes on once its client has joined or left the set, so a
      // notice sent right after a join reaches the new client.
      std::lock_guard l(h_mu);
      ++taken;
      h_sender_cv.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard l(h_mu);
      stopped = true;
      h_loop_cv.notify_all();
      h_sender_cv.notify_all();
    }
    if (loop.joinable()) loop.join();
    std::unique_lock w(clients_mu);
    for (const auto& c : clients) {
      c->CloseQueue();
      c->ConnectionEnded();
    }
    clients.clear();
  }

  // Sends the queued notices and a ping every period; ends the connection when a
  // write fails or the queue has been closed.
  void WritePump(std::shared_ptr<Client> c) {
    auto next_ping = Clock::now() + options.ping_period;
    while (true) {
      std::unique_lock l(c->q_mu);
      c->q_cv.wait_until(l, next_ping, [&] { return !c->queue.empty() || c->queue_closed; });
      if (!c->queue.empty()) {
        std::string msg = std::move(c->queue.front());
        c->queue.pop_front();
        l.unlock();
        if (!c->conn->SendTextWait(msg, options.write_wait)) break;
        continue;
      }
      if (c->queue_closed) break;  // the close frame goes out below
      l.unlock();
      if (Clock::now() >= next_ping) {
        if (!c->conn->SendPing()) break;
        next_ping = Clock::now() + options.ping_period;
      }
    }
    c->conn->Close();
  }

  // Waits for the connection to end or for the pong deadline to pass, then
  // hands the client in for leaving.
  void ReadPump(std::shared_ptr<Client> c) {
    {
      std::unique_lock l(c->r_mu);
      while (!c->conn_ended && Clock::now() < c->read_deadline) c->r_cv.wait_until(l, c->read_deadline);
    }
    HandOver(Op::Unregister, c);
    c->conn->Close();
  }
};

namespace {

// Runs a task body on a thread of its own; nothing escapes it.
template <class F>
void spawn(F&& f) {
  std::thread([f = std::forward<F>(f)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      util::Logf("[WS] task failed: {}", e.what());
    } catch (...) {
      util::Logf("[WS] task failed");
    }
  }).detach();
}

}  // namespace

Hub::Hub(HubOptions options) : core_(std::make_shared<Core>()) {
  core_->options = options;
  core_->loop = std::thread([core = core_.get()] {
    try {
      core->Run();
    } catch (const std::exception& e) {
      util::Logf("[WS] hub loop failed: {}", e.what());
    }
  });
}

Hub::~Hub() { core_->Stop(); }

size_t Hub::ClientCount() const {
  std::shared_lock r(core_->clients_mu);
  return core_->clients.size();
}

bool Hub::Connect(const std::string& novel_id, const UpgradeFn& upgrade) {
  auto c = std::make_shared<Client>(novel_id, core_->options.send_queue);
  std::weak_ptr<Client> weak = c;
  auto pong_wait = core_->options.pong_wait;
  http::WebSocketHandlers handlers;
  handlers.on_text = [](std::string_view) {};  // read and thrown away
  handlers.on_pong = [weak, pong_wait](std::string_view) {
    if (auto c = weak.lock()) {
      std::lock_guard l(c->r_mu);
      c->read_deadline = Clock::now() + pong_wait;
    }
  };
  handlers.on_close = [weak] {
    if (auto c = weak.lock()) c->ConnectionEnded();
  };
  handlers.max_message_bytes = core_->options.max_message_bytes;
  {
    std::lock_guard l(c->r_mu);
    c->read_deadline = Clock::now() + pong_wait;
  }
  c->conn = upgrade(std::move(handlers));
  if (!c->conn) return false;
  core_->HandOver(Core::Op::Register, c);
  spawn([core = core_, c] { core->WritePump(c); });
  spawn([core = core_, c] { core->ReadPump(c); });
  return true;
}

void Hub::BroadcastToNovel(const std::string& novel_id, const Message& msg) {
  std::string bytes = util::json::Dump(msg.ToJSON());
  int sent = 0;
  {
    std::shared_lock r(core_->clients_mu);
    for (const auto& c : core_->clients) {
      if (c->novel_id != novel_id) continue;
      if (c->TryPush(bytes)) {
        ++sent;
      } else if (!c->dropping.exchange(true)) {
        // The loop needs the write lock that this read lock holds off: hand the
        // client in from a task of its own.
        spawn([core = core_, c] { core->HandOver(Core::Op::Unregister, c); });
      }
    }
  }
  util::Logf("[WS] 广播消息 type={} novelID={} 发送给{}个客户端", msg.type, novel_id, sent);
}

void Hub::NotifyRefreshAssets(const std::string& novel_id, const std::string& reason) {
  BroadcastToNovel(novel_id, Message{"refresh_assets", novel_id, Value{{"reason", reason}}});
  util::Logf("[WS] 已通知前端刷新资产 novelID={} reason={}", novel_id, reason);
}

void Hub::NotifyChapterAssetsDone(const std::string& novel_id,
                                  const std::optional<std::vector<std::string>>& ids) {
  Value payload = Value::object();
  payload["new_asset_ids"] = ids ? Value(*ids) : Value(nullptr);
  BroadcastToNovel(novel_id, Message{"chapter_assets_done", novel_id, std::move(payload)});
  util::Logf("[WS] 已通知前端章节资产分析完成 novelID={} 新资产数={}", novel_id, ids ? ids->size() : 0);
}

void Hub::NotifyImportProgress(const std::string& novel_id, int progress, int done_count, int total_count,
                               const std::string& message) {
  Value payload = {
      {"progress", progress}, {"done_count", done_count}, {"total_count", total_count}, {"message", message}};
  BroadcastToNovel(novel_id, Message{"import_progress", novel_id, std::move(payload)});
}

void Hub::NotifyImportComplete(const std::string& novel_id, bool success, int chapter_count,
                               const std::string& error) {
  Value payload = {{"success", success}, {"chapter_count", chapter_count}, {"error", error}};
  BroadcastToNovel(novel_id, Message{"import_complete", novel_id, std::move(payload)});
}

void Hub::NotifyAssetQueueUpdate(const std::string& novel_id, int64_t queue_length,
                                 const std::string& current_title) {
  Value payload = {{"queue_length", queue_length}, {"current_chapter_title", current_title}};
  BroadcastToNovel(novel_id, Message{"asset_queue_update", novel_id, std::move(payload)});
}

Hub& GetHub() {
  static Hub* hub = new Hub();  // lives for the whole process
  return *hub;
}

void BroadcastToNovel(const std::string& novel_id, const Message& msg) {
  GetHub().BroadcastToNovel(novel_id, msg);
}
void NotifyRefreshAssets(const std::string& novel_id, const std::string& reason) {
  GetHub().NotifyRefreshAssets(novel_id, reason);
}
void NotifyChapterAssetsDone(const std::string& novel_id,
                             const std::optional<std::vector<std::string>>& ids) {
  GetHub().NotifyChapterAssetsDone(novel_id, ids);
}
void NotifyImportProgress(const std::string& novel_id, int progress, int done_count, int total_count,
                          const std::string& message) {
  GetHub().NotifyImportProgress(novel_id, progress, done_count, total_count, message);
}
void NotifyImportComplete(const std::string& novel_id, bool success, int chapter_count,
                          const std::string& error) {
  GetHub().NotifyImportComplete(novel_id, success, chapter_count, error);
}
void NotifyAssetQueueUpdate(const std::string& novel_id, int64_t queue_length,
                            const std::string& current_title) {
  GetHub().NotifyAssetQueueUpdate(novel_id, queue_length, current_title);
}

}  // namespace ws
