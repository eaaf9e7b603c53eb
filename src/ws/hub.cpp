#include "ws/hub.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "util/log.h"
#include "util/mutex.h"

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

// Not in the anonymous namespace: Client and Hub::Core hold these loops, and g++ warns about a member of a
// type of the anonymous namespace in a file that a unit of several files includes.
//
// The event loop of a connection that brings none of its own: a thread that
// runs posted work and due timers in order. Its owner stops it and joins it.
class ThreadLoop : public http::EventLoop {
 public:
  ThreadLoop() : thread_([this] { Run(); }) {}
  ~ThreadLoop() override {
    Stop();
    Join();
  }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  bool Post(std::function<void()> fn) override { return After(std::chrono::milliseconds(0), std::move(fn)); }
  bool After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    util::MutexLock l(mu_);
    if (stopping_) return false;
    work_.emplace(Key{Clock::now() + delay, next_seq_++}, std::move(fn));
    cv_.notify_one();
    return true;
  }
  // Takes no more work; the thread leaves after the piece it is running. Safe from the loop itself.
  void Stop() {
    util::MutexLock l(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  bool Finished() {
    util::MutexLock l(mu_);
    return finished_;
  }
  // Waits for the thread (not from the loop itself).
  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Key {
    Clock::time_point when;
    uint64_t seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };

  void Run() {
    mu_.lock();
    while (!stopping_) {
      if (work_.empty()) {
        cv_.wait(mu_);
        continue;
      }
      auto first = work_.begin();
      if (first->first.when > Clock::now()) {
        cv_.wait_until(mu_, first->first.when);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      work_.erase(first);
      mu_.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        util::Logf("[WS] task failed: {}", e.what());
      } catch (...) {
        util::Logf("[WS] task failed");
      }
      fn = nullptr;
      mu_.lock();
    }
    work_.clear();
    finished_ = true;
    mu_.unlock();
  }

  util::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> work_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is in place
};

namespace {

// A whole number of milliseconds, rounded up, at least one.
std::chrono::milliseconds Until(Clock::time_point t, Clock::time_point now) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - now);
  return d.count() < 1 ? std::chrono::milliseconds(1) : d;
}

}  // namespace

// One connection. Its work (writing, pings, the pong deadline) runs on `loop`;
// broadcasts only queue a notice and, when the writer is idle, post a pump.
struct Client {
  const std::string novel_id;
  std::shared_ptr<http::WebSocket> conn;
  http::EventLoop* loop = nullptr;          // the connection's own, or `own_loop`

  util::Mutex mu;
  std::shared_ptr<ThreadLoop> own_loop GUARDED_BY(mu);  // for a connection without a loop
  // The outgoing queue; closed when the client leaves the set, after which the
  // notices still in it are written and then the close frame.
  std::deque<std::shared_ptr<const std::string>> queue GUARDED_BY(mu);
  bool queue_closed GUARDED_BY(mu) = false;
  bool writing GUARDED_BY(mu) = false;       // a frame handed to the connection, not yet written
  bool pump_posted GUARDED_BY(mu) = false;   // a pump waits on the loop
  bool close_sent GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;         // the connection has ended
  Clock::time_point read_deadline GUARDED_BY(mu);  // moved by every pong
  Clock::time_point next_ping GUARDED_BY(mu);

  std::atomic<bool> dropping{false};

  explicit Client(std::string id) : novel_id(std::move(id)) {}
};

struct Hub::Core : std::enable_shared_from_this<Hub::Core> {
  HubOptions options;

  mutable util::SharedMutex mu;  // before any Client::mu
  std::set<std::shared_ptr<Client>> clients GUARDED_BY(mu);  // receiving notices
  size_t open GUARDED_BY(mu) = 0;  // places taken: connections not ended yet (or being upgraded)
  std::set<std::shared_ptr<Client>> live GUARDED_BY(mu);     // upgraded and not ended
  bool stopped GUARDED_BY(mu) = false;

  util::Mutex loops_mu;
  std::vector<std::shared_ptr<ThreadLoop>> own_loops GUARDED_BY(loops_mu);  // joined when finished

  // Lists the upgraded client and adds it to the set. False when its connection
  // has ended already (or the hub stops), when it gives its place back instead.
  bool Register(const std::shared_ptr<Client>& c, std::shared_ptr<ThreadLoop> own_loop) {
    size_t n;
    bool added = false;
    {
      util::WriterLock w(mu);
      util::MutexLock cl(c->mu);
      c->own_loop = own_loop;
      if (!c->ended && !stopped) {
        live.insert(c);
        clients.insert(c);
        added = true;
      } else {
        --open;
      }
      n = clients.size();
    }
    if (!added) {
      if (own_loop) own_loop->Stop();
      c->conn->Close();
      return false;
    }
    util::Logf("[WS] 客户端已连接，当前连接数: {}", n);
    return true;
  }

  // Takes the client out of the set and closes its queue (a client no longer in
  // the set is left alone); either way the leave is logged.
  void Unregister(const std::shared_ptr<Client>& c) {
    size_t n;
    {
      util::WriterLock w(mu);
      if (clients.erase(c) > 0) {
        util::MutexLock cl(c->mu);
        c->queue_closed = true;
      }
      n = clients.size();
    }
    util::Logf("[WS] 客户端已断开，当前连接数: {}", n);
  }

  // The connection has ended: the client leaves the set and gives its place back.
  void Ended(const std::shared_ptr<Client>& c) {
    std::shared_ptr<ThreadLoop> own_loop;
    {
      util::MutexLock cl(c->mu);
      if (c->ended) return;
      c->ended = true;
      c->queue.clear();
      own_loop = c->own_loop;
    }
    Unregister(c);
    {
      util::WriterLock w(mu);
      if (live.erase(c) > 0) --open;
    }
    if (own_loop) own_loop->Stop();
  }

  void PostPump(const std::shared_ptr<Client>& c) {
    std::weak_ptr<Core> wcore = weak_from_this();
    std::weak_ptr<Client> wc = c;
    c->loop->Post([wcore, wc] {
      auto core = wcore.lock();
      auto c = wc.lock();
      if (core && c) core->Pump(c);
    });
  }

  // On the loop: hands the next queued notice to the connection, or the close
  // frame once the closed queue has run empty.
  void Pump(const std::shared_ptr<Client>& c) {
    std::shared_ptr<const std::string> msg;
    {
      util::MutexLock l(c->mu);
      c->pump_posted = false;
      if (c->writing || c->ended || c->close_sent) return;
      if (!c->queue.empty()) {
        msg = std::move(c->queue.front());
        c->queue.pop_front();
        c->writing = true;
      } else if (c->queue_closed) {
        c->close_sent = true;
      } else {
        return;
      }
    }
    if (!msg) {
      c->conn->Close();
      return;
    }
    std::weak_ptr<Core> wcore = weak_from_this();
    std::weak_ptr<Client> wc = c;
    c->conn->SendTextAsync(*msg, options.write_wait, [wcore, wc](bool ok) {
      auto core = wcore.lock();
      auto c = wc.lock();
      if (core && c) core->Written(c, ok);
    });
  }

  void Written(const std::shared_ptr<Client>& c, bool ok) {
    bool more;
    {
      util::MutexLock l(c->mu);
      c->writing = false;
      more = ok && !c->pump_posted && (!c->queue.empty() || c->queue_closed);
      if (more) c->pump_posted = true;
    }
    if (!ok) {
      c->conn->Close();  // a failed or overdue write ends the connection
      return;
    }
    if (more) PostPump(c);
  }

  void ArmTick(const std::shared_ptr<Client>& c, std::chrono::milliseconds delay) {
    std::weak_ptr<Core> wcore = weak_from_this();
    std::weak_ptr<Client> wc = c;
    c->loop->After(delay, [wcore, wc] {
      auto core = wcore.lock();
      auto c = wc.lock();
      if (core && c) core->Tick(c);
    });
  }

  // On the loop, at the next ping or the pong deadline, whichever comes first.
  void Tick(const std::shared_ptr<Client>& c) {
    bool expired = false;
    bool ping = false;
    Clock::time_point next;
    auto now = Clock::now();
    {
      util::MutexLock l(c->mu);
      if (c->ended) return;
      if (now >= c->read_deadline) {
        expired = true;
      } else if (now >= c->next_ping) {
        ping = true;
        c->next_ping = now + options.ping_period;
      }
      next = std::min(c->next_ping, c->read_deadline);
    }
    if (expired) {
      // No pong within pong_wait.
      Unregister(c);
      c->conn->Close();
      return;
    }
    if (ping && !c->conn->SendPing()) {
      c->conn->Close();
      return;
    }
    ArmTick(c, Until(next, now));
  }

  // Joins the threads of the loops that have finished.
  void ReapLoops() {
    std::vector<std::shared_ptr<ThreadLoop>> done;
    {
      util::MutexLock l(loops_mu);
      std::erase_if(own_loops, [&](const std::shared_ptr<ThreadLoop>& loop) {
        if (!loop->Finished()) return false;
        done.push_back(loop);
        return true;
      });
    }
    for (auto& loop : done) loop->Join();
  }

  // Ends every connection and joins every thread of the hub.
  void Stop() {
    std::set<std::shared_ptr<Client>> open_clients;
    {
      util::WriterLock w(mu);
      stopped = true;
      open_clients = live;
    }
    for (const auto& c : open_clients) c->conn->Close();
    for (const auto& c : open_clients) Ended(c);
    std::vector<std::shared_ptr<ThreadLoop>> loops;
    {
      util::MutexLock l(loops_mu);
      loops.swap(own_loops);
    }
    for (auto& loop : loops) {
      loop->Stop();
      loop->Join();
    }
  }
};

Hub::Hub(HubOptions options) : core_(std::make_shared<Core>()) { core_->options = options; }

Hub::~Hub() { core_->Stop(); }

size_t Hub::ClientCount() const {
  util::ReaderLock r(core_->mu);
  return core_->clients.size();
}

size_t Hub::OpenConnections() const {
  util::ReaderLock r(core_->mu);
  return core_->open;
}

Hub::ConnectResult Hub::TryConnect(const std::string& novel_id, const UpgradeFn& upgrade) {
  Core& core = *core_;
  core.ReapLoops();
  {
    util::WriterLock w(core.mu);
    if (core.stopped || core.open >= core.options.max_clients) return ConnectResult::kFull;
    ++core.open;
  }
  auto c = std::make_shared<Client>(novel_id);
  std::weak_ptr<Core> wcore = core_;
  std::weak_ptr<Client> wc = c;
  auto pong_wait = core.options.pong_wait;
  http::WebSocketHandlers handlers;
  handlers.on_text = [](std::string_view) {};  // read and thrown away
  handlers.on_pong = [wc, pong_wait](std::string_view) {
    if (auto c = wc.lock()) {
      util::MutexLock l(c->mu);
      c->read_deadline = Clock::now() + pong_wait;
    }
  };
  handlers.on_close = [wcore, wc] {
    auto core = wcore.lock();
    auto c = wc.lock();
    if (core && c) core->Ended(c);
  };
  handlers.max_message_bytes = core.options.max_message_bytes;
  auto start = Clock::now();
  {
    util::MutexLock l(c->mu);
    c->read_deadline = start + pong_wait;
    c->next_ping = start + core.options.ping_period;
  }
  std::shared_ptr<http::WebSocket> conn;
  try {
    conn = upgrade(std::move(handlers));
  } catch (...) {
    conn = nullptr;
  }
  if (!conn) {
    util::WriterLock w(core.mu);
    --core.open;
    return ConnectResult::kUpgradeFailed;
  }
  c->conn = conn;
  c->loop = conn->Loop();
  std::shared_ptr<ThreadLoop> own_loop;
  if (c->loop == nullptr) {
    own_loop = std::make_shared<ThreadLoop>();
    c->loop = own_loop.get();
    util::MutexLock l(core.loops_mu);
    core.own_loops.push_back(own_loop);
  }
  if (!core.Register(c, own_loop)) return ConnectResult::kConnected;  // it ended at once
  core.ArmTick(c, Until(std::min(start + core.options.ping_period, start + pong_wait), start));
  return ConnectResult::kConnected;
}

void Hub::BroadcastToNovel(const std::string& novel_id, const Message& msg) {
  auto bytes = std::make_shared<const std::string>(util::json::Dump(msg.ToJSON()));
  int sent = 0;
  std::vector<std::shared_ptr<Client>> dropped;
  {
    util::ReaderLock r(core_->mu);
    for (const auto& c : core_->clients) {
      if (c->novel_id != novel_id) continue;
      bool taken = false;
      bool post = false;
      {
        util::MutexLock l(c->mu);
        if (!c->queue_closed && c->queue.size() < core_->options.send_queue) {
          c->queue.push_back(bytes);
          taken = true;
          if (!c->writing && !c->pump_posted) post = c->pump_posted = true;
        }
      }
      if (taken) {
        ++sent;
        if (post) core_->PostPump(c);
      } else if (!c->dropping.exchange(true)) {
        dropped.push_back(c);
      }
    }
  }
  // Leaving takes the write lock that the read lock above held off; it waits on
  // no client. The rest of a dropped client's queue is written, then the close frame.
  for (const auto& c : dropped) {
    core_->Unregister(c);
    core_->PostPump(c);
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

}  // namespace ws
