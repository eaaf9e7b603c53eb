/*
 * Tracks the open connections of a loop and tells the streams, websockets and close watches tied
 * to them when they end. RESTinio's state notices drive it: an accepted connection enters the open
 * set, and a closed or upgraded one leaves it, firing its watches before its streams are marked
 * closed. Objects are held weakly, so the registry does not prolong their lives. Callbacks run
 * after the locks are released, so they may call back into the registry. Request turns have a lock
 * of their own.
 */
#include "http/registry.h"

#include "http/close_watch.h"
#include "http/event_stream.h"
#include "http/websocket_connection.h"

namespace http {

void ConnectionListener::state_changed(const restinio::connection_state::notice_t& notice) noexcept {
  namespace cs = restinio::connection_state;
  // The method is noexcept, so an exception that escaped, such as a failed allocation, would end
  // the process.
  try {
    if (restinio::holds_alternative<cs::accepted_t>(notice.cause())) {
      reg_->ConnectionOpened(notice.connection_id());
    } else if (restinio::holds_alternative<cs::closed_t>(notice.cause()) ||
               restinio::holds_alternative<cs::upgraded_to_websocket_t>(notice.cause())) {
      reg_->ConnectionClosed(notice.connection_id());
    }
  } catch (...) {
  }
}

void Registry::AddStream(restinio::connection_id_t id, const std::shared_ptr<ChunkedStream>& s) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that guards removal, so a stream is either listed before the
    // close takes the list or found to be late here. It cannot slip between the two.
    closed = stopping_ || !open_.contains(id);
    if (!closed) {
      auto& list = streams_[id];
      // Dropping the expired entries on each add keeps the list from growing over a long-lived
      // connection's many requests.
      std::erase_if(list, [](const auto& w) { return w.expired(); });
      list.push_back(s);
    }
  }
  if (closed) s->MarkClosed();
}

void Registry::ConnectionOpened(restinio::connection_id_t id) {
  std::lock_guard lock(mu_);
  open_.insert(id);
}

void Registry::WatchClose(restinio::connection_id_t id, const std::shared_ptr<CloseWatch>& watch) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = !open_.contains(id);
    if (!closed) {
      auto& list = close_watches_[id];
      std::erase_if(list, [](const auto& w) { return w.expired(); });
      list.push_back(watch);
    }
  }
  if (closed) watch->Fire();
}

// The connection is no longer open (a watch added from now on fires at once), and the close
// watches it had fire.
void Registry::FireCloseWatches(restinio::connection_id_t id) {
  std::vector<std::weak_ptr<CloseWatch>> list;
  {
    std::lock_guard lock(mu_);
    open_.erase(id);
    auto it = close_watches_.find(id);
    if (it == close_watches_.end()) return;
    list = std::move(it->second);
    close_watches_.erase(it);
  }
  for (auto& w : list) {
    if (auto watch = w.lock()) watch->Fire();
  }
}

void Registry::ConnectionClosed(restinio::connection_id_t id) {
  FireCloseWatches(id);
  std::vector<std::weak_ptr<ChunkedStream>> list;
  {
    std::lock_guard lock(mu_);
    open_.erase(id);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    list = std::move(it->second);
    streams_.erase(it);
  }
  for (auto& w : list) {
    if (auto s = w.lock()) s->MarkClosed();
  }
}

void Registry::AddSocket(const std::shared_ptr<WsCore>& ws) {
  bool stop;
  {
    std::lock_guard lock(mu_);
    stop = stopping_;
    if (!stop) {
      std::erase_if(websockets_, [](const auto& w) { return w.expired(); });
      websockets_.push_back(ws);
    }
  }
  // 1001 is the websocket code for an endpoint that is going away.
  if (stop) ws->Close(1001, "");
}

void Registry::InTurn(restinio::connection_id_t id, std::function<void()> start) {
  {
    std::lock_guard lock(turns_mu_);
    // An entry means a request is being served, even when its list is empty. The first request
    // creates the entry and starts at once; a second finds it and waits in the list.
    auto [it, first] = turns_.try_emplace(id);
    if (!first) {
      it->second.push_back(std::move(start));
      return;
    }
  }
  start();
}

void Registry::TurnDone(restinio::connection_id_t id) {
  std::function<void()> next;
  {
    std::lock_guard lock(turns_mu_);
    auto it = turns_.find(id);
    if (it == turns_.end()) return;
    // With nobody waiting, the entry goes, so the next request starts at once. Otherwise it stays
    // while the next start runs, and later requests keep queueing behind that one.
    if (it->second.empty()) {
      turns_.erase(it);
      return;
    }
    next = std::move(it->second.front());
    it->second.erase(it->second.begin());
  }
  next();
}

void Registry::CloseAll() {
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<ChunkedStream>>> s;
  std::vector<std::weak_ptr<WsCore>> w;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that takes the lists, so a stream or websocket added later is closed by
    // its own add call.
    stopping_ = true;
    s.swap(streams_);
    w.swap(websockets_);
  }
  for (auto& [id, list] : s) {
    for (auto& weak : list) {
      if (auto st = weak.lock()) st->MarkClosed();
    }
  }
  for (auto& weak : w) {
    if (auto ws = weak.lock()) ws->Close(1001, "");
  }
}

}  // namespace http
