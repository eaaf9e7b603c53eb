// The server on RESTinio's raw request handler. RESTinio parses requests and
// writes answers on its network threads; every request is handed to a worker
// thread of its own, where the engine runs its handlers.
#include "http/server.h"

#include <restinio/all.hpp>
#include <restinio/websocket/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/text.h"
#include "http/worker_pool.h"
#include "util/log.h"

namespace http {

namespace {

namespace rws = restinio::websocket::basic;

thread_local bool t_network_thread = false;

// ---- what outlives single requests: open streams and websockets ----

class StreamImpl;
struct WsCore;

struct Registry {
  std::mutex mu;
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<StreamImpl>>> streams;
  std::vector<std::weak_ptr<WsCore>> sockets;
  bool stopping = false;
  asio::io_context* io = nullptr;

  void AddStream(restinio::connection_id_t id, const std::shared_ptr<StreamImpl>& s);
  void ConnectionClosed(restinio::connection_id_t id);
  void AddSocket(const std::shared_ptr<WsCore>& ws);
  // Ends every stream and websocket (server stop).
  void CloseAll();
};

class ConnectionListener {
 public:
  explicit ConnectionListener(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) {
      try {
        reg_->ConnectionClosed(notice.connection_id());
      } catch (...) {
      }
    }
  }

 private:
  std::shared_ptr<Registry> reg_;
};

struct Traits : public restinio::traits_t<restinio::null_timer_manager_t, restinio::null_logger_t> {
  using connection_state_listener_t = ConnectionListener;
};

using ResponseChunked = restinio::response_builder_t<restinio::chunked_output_t>;

std::string CleanHeaderText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

restinio::http_status_line_t StatusLine(int status) {
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                      StatusText(status)};
}

// Copies our headers onto a RESTinio answer. RESTinio writes Content-Length, Transfer-Encoding and
// Connection itself; a handler's "Connection: close" asks it to close after the answer.
template <class Builder>
void ApplyHeaders(Builder& resp, const HeaderList& headers) {
  for (const auto& [name, value] : headers.items) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) resp.connection_close();
      continue;
    }
    resp.append_header(CleanHeaderText(name), CleanHeaderText(value));
  }
}

// Waits for one write to reach the socket (or fail).
struct WriteWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;

  void Complete(bool success) {
    std::lock_guard lock(mu);
    done = true;
    ok = success;
    cv.notify_all();
  }
  bool Wait(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mu);
    if (timeout) {
      if (!cv.wait_for(lock, *timeout, [&] { return done; })) return false;
    } else {
      cv.wait(lock, [&] { return done; });
    }
    return ok;
  }
};

// ---- chunked answers ----

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  explicit StreamImpl(ResponseChunked resp) : resp_(std::move(resp)) {}

  ~StreamImpl() override {
    if (!ended_) {
      try {
        resp_.done();
      } catch (...) {
      }
    }
  }

  bool Write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    if (closed_ || ended_) return false;
    if (bytes.empty()) return true;
    auto waiter = std::make_shared<WriteWaiter>();
    {
      std::lock_guard wl(waiter_mu_);
      waiter_ = waiter;
    }
    std::weak_ptr<StreamImpl> weak = weak_from_this();
    try {
      resp_.append_chunk(std::string(bytes));
      resp_.flush([weak, waiter](const asio::error_code& ec) {
        if (ec) {
          if (auto self = weak.lock()) self->closed_ = true;
        }
        waiter->Complete(!ec);
      });
    } catch (...) {
      closed_ = true;
      return false;
    }
    // On a network thread the write cannot be awaited (it may need this very thread).
    if (t_network_thread) return !closed_;
    bool ok = waiter->Wait(std::nullopt);
    {
      std::lock_guard wl(waiter_mu_);
      waiter_.reset();
    }
    return ok && !closed_;
  }

  void End() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    try {
      resp_.done();
    } catch (...) {
    }
  }

  bool Closed() const override { return closed_ || ended_; }

  // The peer has gone or the server stops: writes fail from now on, a waiting one at once.
  void MarkClosed() {
    closed_ = true;
    std::shared_ptr<WriteWaiter> w;
    {
      std::lock_guard wl(waiter_mu_);
      w = waiter_;
    }
    if (w) w->Complete(false);
  }

 private:
  std::mutex mu_;  // one write at a time, in order
  ResponseChunked resp_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  std::mutex waiter_mu_;
  std::shared_ptr<WriteWaiter> waiter_;
};

// ---- websockets ----

struct WsCore : public std::enable_shared_from_this<WsCore> {
  std::recursive_mutex mu;
  WebSocketHandlers handlers;
  rws::ws_handle_t wsh;                       // held until the connection ends
  rws::impl::ws_connection_handle_t conn;     // to close the socket after our close frame
  std::atomic<bool> closed{false};
  std::string message;                        // a fragmented message being gathered
  bool gathering = false;
  asio::io_context* io = nullptr;

  bool Send(rws::opcode_t opcode, std::string_view payload, std::shared_ptr<WriteWaiter> waiter = nullptr,
            std::function<void(const asio::error_code&)> written = nullptr) {
    std::lock_guard lock(mu);
    rws::ws_handle_t h = wsh;
    if (!h || closed) return false;
    try {
      if (waiter) {
        h->send_message(rws::final_frame, opcode, restinio::writable_item_t{std::string(payload)},
                        [waiter](const asio::error_code& ec) { waiter->Complete(!ec); });
      } else if (written) {
        h->send_message(rws::final_frame, opcode, restinio::writable_item_t{std::string(payload)},
                        std::move(written));
      } else {
        h->send_message(rws::final_frame, opcode, restinio::writable_item_t{std::string(payload)});
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  // Ends the connection from our side: a close frame, then the socket is closed once the frame
  // has left (or after two seconds when the peer does not take it).
  void Close(int code, std::string_view reason) {
    rws::ws_handle_t h;
    rws::impl::ws_connection_handle_t c;
    std::function<void()> on_close;
    {
      std::lock_guard lock(mu);
      if (closed.exchange(true)) return;
      h = std::move(wsh);
      c = std::move(conn);
      on_close = std::move(handlers.on_close);
      handlers = {};
    }
    if (h && c) {
      std::string payload;
      payload.push_back(static_cast<char>((code >> 8) & 0xff));
      payload.push_back(static_cast<char>(code & 0xff));
      payload.append(reason.substr(0, 123));
      try {
        // The connection keeps this callback in its write queue until the frame has left, so it
        // must not own the connection: a peer that stopped reading would keep both alive for good.
        h->send_message(rws::final_frame, rws::opcode_t::connection_close_frame,
                        restinio::writable_item_t{std::move(payload)},
                        [weak = std::weak_ptr(c)](const asio::error_code&) {
                          if (auto conn = weak.lock()) conn->kill();
                        });
      } catch (...) {
        c->kill();
      }
      if (io != nullptr) {
        auto timer = std::make_shared<asio::steady_timer>(*io, std::chrono::seconds(2));
        timer->async_wait([timer, c](const asio::error_code&) { c->kill(); });
      }
    } else if (c) {
      c->kill();
    }
    if (on_close) {
      try {
        on_close();
      } catch (...) {
      }
    }
  }

  // The connection ended on the peer's side (its close frame, or a broken connection).
  void Ended() {
    rws::ws_handle_t h;
    rws::impl::ws_connection_handle_t c;
    std::function<void()> on_close;
    {
      std::lock_guard lock(mu);
      if (closed.exchange(true)) return;
      h = std::move(wsh);
      c = std::move(conn);
      on_close = std::move(handlers.on_close);
      handlers = {};
    }
    if (on_close) {
      try {
        on_close();
      } catch (...) {
      }
    }
  }

  // Runs `fn` on the connection's network thread; nothing escapes it.
  static void RunGuarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      util::WriteStderr(std::string("[HTTP] websocket task failed: ") + e.what() + "\n");
    } catch (...) {
      util::WriteStderr("[HTTP] websocket task failed\n");
    }
  }

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (closed || io == nullptr) return false;
    asio::post(*io, [fn = std::move(fn)] { RunGuarded(fn); });
    return true;
  }

  // A timer whose handler does nothing once the connection has ended.
  bool After(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (closed || io == nullptr) return false;
    auto timer = std::make_shared<asio::steady_timer>(*io, delay);
    asio::post(*io, [timer, weak = weak_from_this(), fn = std::move(fn)]() mutable {
      timer->async_wait([timer, weak, fn = std::move(fn)](const asio::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed) return;
        RunGuarded(fn);
      });
    });
    return true;
  }

  // One write handed over without waiting: reported once, by its write notificator or by the
  // timer of its time-out, whichever comes first.
  struct PendingWrite {
    std::atomic<bool> reported{false};
    std::function<void(bool)> done;
    std::shared_ptr<asio::steady_timer> timer;  // touched on the network thread only
    void Report(bool ok) {
      if (reported.exchange(true)) return;
      if (done) done(ok);
    }
  };

  void SendTextAsync(std::string text, std::chrono::milliseconds timeout, std::function<void(bool)> done) {
    auto pending = std::make_shared<PendingWrite>();
    pending->done = std::move(done);
    {
      std::lock_guard lock(mu);
      if (!closed && io != nullptr) {
        // On the network thread, so that the frames leave in the order they were handed over and
        // the timer is only ever touched there.
        asio::post(*io, [self = shared_from_this(), pending, text = std::move(text), timeout]() mutable {
          pending->timer = std::make_shared<asio::steady_timer>(*self->io, timeout);
          pending->timer->async_wait([pending](const asio::error_code& ec) {
            if (!ec) pending->Report(false);
          });
          bool handed = self->Send(rws::opcode_t::text_frame, text, nullptr, [pending](const asio::error_code& ec) {
            if (auto t = std::move(pending->timer)) t->cancel();
            pending->Report(!ec);
          });
          if (!handed) {
            if (auto t = std::move(pending->timer)) t->cancel();
            pending->Report(false);
          }
        });
        return;
      }
    }
    pending->Report(false);
  }

  void Deliver(const std::string& text) {
    std::function<void(std::string_view)> cb;
    {
      std::lock_guard lock(mu);
      cb = handlers.on_text;
    }
    if (cb) cb(text);
  }

  bool TooBig(size_t size) {
    std::lock_guard lock(mu);
    return handlers.max_message_bytes != 0 && size > handlers.max_message_bytes;
  }

  // Called by RESTinio on the connection's network thread, one frame at a time.
  void OnFrame(const rws::ws_handle_t& h, const rws::message_handle_t& m) {
    if (closed) return;
    switch (m->opcode()) {
      case rws::opcode_t::text_frame:
      case rws::opcode_t::binary_frame:
      case rws::opcode_t::continuation_frame: {
        if (m->opcode() == rws::opcode_t::continuation_frame) {
          if (!gathering) return;
          message += m->payload();
        } else {
          message = m->payload();
        }
        gathering = m->final_flag() != rws::final_frame;
        if (TooBig(message.size())) {
          message.clear();
          gathering = false;
          Close(1009, "message too big");
          return;
        }
        if (!gathering) {
          std::string text = std::move(message);
          message.clear();
          Deliver(text);
        }
        break;
      }
      case rws::opcode_t::ping_frame:
        try {
          h->send_message(rws::final_frame, rws::opcode_t::pong_frame, restinio::writable_item_t{m->payload()});
        } catch (...) {
        }
        break;
      case rws::opcode_t::pong_frame: {
        std::function<void(std::string_view)> cb;
        {
          std::lock_guard lock(mu);
          cb = handlers.on_pong;
        }
        if (cb) cb(m->payload());
        break;
      }
      case rws::opcode_t::connection_close_frame:
        Ended();
        break;
      default:
        break;
    }
  }
};

struct WsFrameHandler {
  std::shared_ptr<WsCore> core;
  void operator()(rws::ws_handle_t h, rws::message_handle_t m) {
    try {
      core->OnFrame(h, m);
    } catch (const std::exception& e) {
      util::WriteStderr(std::string("[HTTP] websocket handler failed: ") + e.what() + "\n");
    } catch (...) {
      util::WriteStderr("[HTTP] websocket handler failed\n");
    }
  }
};

class WsImpl : public WebSocket, public EventLoop {
 public:
  explicit WsImpl(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}
  EventLoop* Loop() override { return this; }
  bool Post(std::function<void()> fn) override { return core_->Post(std::move(fn)); }
  bool After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return core_->After(delay, std::move(fn));
  }
  void SendTextAsync(std::string text, std::chrono::milliseconds timeout, std::function<void(bool)> done) override {
    core_->SendTextAsync(std::move(text), timeout, std::move(done));
  }
  bool SendText(std::string_view text) override { return core_->Send(rws::opcode_t::text_frame, text); }
  bool SendPing(std::string_view payload) override {
    return core_->Send(rws::opcode_t::ping_frame, payload.substr(0, 125));
  }
  void Close(int code, std::string_view reason) override { core_->Close(code, reason); }
  bool SendTextWait(std::string_view text, std::chrono::milliseconds timeout) override {
    if (t_network_thread) return SendText(text);
    auto waiter = std::make_shared<WriteWaiter>();
    if (!core_->Send(rws::opcode_t::text_frame, text, waiter)) return false;
    return waiter->Wait(timeout);
  }

 private:
  std::shared_ptr<WsCore> core_;
};

void Registry::AddStream(restinio::connection_id_t id, const std::shared_ptr<StreamImpl>& s) {
  bool stop;
  {
    std::lock_guard lock(mu);
    stop = stopping;
    if (!stop) {
      auto& list = streams[id];
      std::erase_if(list, [](const auto& w) { return w.expired(); });
      list.push_back(s);
    }
  }
  if (stop) s->MarkClosed();
}

void Registry::ConnectionClosed(restinio::connection_id_t id) {
  std::vector<std::weak_ptr<StreamImpl>> list;
  {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return;
    list = std::move(it->second);
    streams.erase(it);
  }
  for (auto& w : list) {
    if (auto s = w.lock()) s->MarkClosed();
  }
}

void Registry::AddSocket(const std::shared_ptr<WsCore>& ws) {
  bool stop;
  {
    std::lock_guard lock(mu);
    stop = stopping;
    if (!stop) {
      std::erase_if(sockets, [](const auto& w) { return w.expired(); });
      sockets.push_back(ws);
    }
  }
  if (stop) ws->Close(1001, "");
}

void Registry::CloseAll() {
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<StreamImpl>>> s;
  std::vector<std::weak_ptr<WsCore>> w;
  {
    std::lock_guard lock(mu);
    stopping = true;
    s.swap(streams);
    w.swap(sockets);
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

// ---- one request's way out ----

class RestinioResponder : public Responder {
 public:
  RestinioResponder(std::shared_ptr<Registry> reg, restinio::request_handle_t req, bool head)
      : reg_(std::move(reg)), req_(std::move(req)), head_(head) {}

  bool Answered() const { return answered_; }

  void Send(int status, const HeaderList& headers, std::string body) override {
    if (answered_) return;
    answered_ = true;
    SendRaw(req_, status, headers, std::move(body), head_);
  }

  static void SendRaw(const restinio::request_handle_t& req, int status, const HeaderList& headers, std::string body,
                      bool head) {
    // 1xx, 204 and 304 answers carry neither a length nor a body; RESTinio's builders always
    // write a Content-Length, so their header goes out on its own.
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
      SendBodiless(req, status, headers);
      return;
    }
    auto resp = req->create_response<restinio::user_controlled_output_t>(StatusLine(status));
    ApplyHeaders(resp, headers);
    resp.set_content_length(body.size());
    if (!head && !body.empty()) resp.set_body(std::move(body));
    resp.done();
  }

  static void SendBodiless(const restinio::request_handle_t& req, int status, const HeaderList& headers) {
    restinio::http_response_header_t header{StatusLine(status)};
    bool keep_alive = req->header().should_keep_alive();
    for (const auto& [name, value] : headers.items) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        if (EqualFold(value, "close")) keep_alive = false;
        continue;
      }
      header.add_field(CleanHeaderText(name), CleanHeaderText(value));
    }
    header.should_keep_alive(keep_alive);
    auto& conn = restinio::impl::access_req_connection(*req);
    if (!conn) return;
    auto moved = std::move(conn);
    restinio::writable_items_container_t bufs;
    bufs.emplace_back(
        restinio::impl::create_header_string(header, restinio::impl::content_length_field_presence_t::skip_content_length));
    moved->write_response_parts(
        req->request_id(),
        restinio::response_output_flags_t{restinio::response_parts_attr_t::final_parts,
                                          restinio::response_connection_attr(keep_alive)},
        restinio::write_group_t{std::move(bufs)});
  }

  std::shared_ptr<Stream> StartStream(int status, const HeaderList& headers) override {
    if (answered_) return nullptr;
    answered_ = true;
    auto resp = req_->create_response<restinio::chunked_output_t>(StatusLine(status));
    ApplyHeaders(resp, headers);
    resp.flush();  // the status line and headers leave at once
    auto stream = std::make_shared<StreamImpl>(std::move(resp));
    reg_->AddStream(req_->connection_id(), stream);
    return stream;
  }

  std::shared_ptr<WebSocket> Upgrade(const HeaderList& response_headers, WebSocketHandlers handlers) override {
    if (answered_) return nullptr;
    auto key = req_->header().opt_value_of(restinio::http_field::sec_websocket_key);
    if (!key) return nullptr;

    restinio::http_header_fields_t fields;
    for (const auto& [name, value] : response_headers.items) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection") ||
          EqualFold(name, "Upgrade") || EqualFold(name, "Content-Type")) {
        continue;
      }
      fields.add_field(CleanHeaderText(name), CleanHeaderText(value));
    }
    std::string accept_src(*key);
    accept_src += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    auto digest = restinio::utils::sha1::make_digest(accept_src);
    fields.set_field(restinio::http_field::sec_websocket_accept,
                     restinio::utils::base64::encode(restinio::utils::sha1::to_string(digest)));
    fields.set_field(restinio::http_field::upgrade, "websocket");

    auto core = std::make_shared<WsCore>();
    core->handlers = std::move(handlers);
    core->io = reg_->io;

    // RESTinio's upgrade, keeping a handle of the websocket connection so that our Close can
    // end the socket after its close frame.
    auto conn_ptr = std::move(restinio::impl::access_req_connection(*req_));
    if (!conn_ptr) return nullptr;
    answered_ = true;
    auto& con = dynamic_cast<restinio::impl::connection_t<Traits>&>(*conn_ptr);
    using WsConnection = rws::impl::ws_connection_t<Traits, WsFrameHandler>;
    auto internals = con.move_upgrade_internals();
    auto ws_conn = std::make_shared<WsConnection>(con.connection_id(), std::move(internals.m_settings),
                                                  std::move(internals.m_socket),
                                                  std::move(internals.m_lifetime_monitor), WsFrameHandler{core});
    restinio::writable_items_container_t bufs;
    {
      restinio::http_response_header_t header{restinio::status_switching_protocols()};
      header.swap_fields(fields);
      header.connection(restinio::http_connection_header_t::upgrade);
      bufs.emplace_back(restinio::impl::create_header_string(
          header, restinio::impl::content_length_field_presence_t::skip_content_length));
    }
    ws_conn->write_data(restinio::write_group_t{std::move(bufs)}, false);
    auto wsh = std::make_shared<rws::ws_t>(ws_conn, req_->remote_endpoint());
    {
      // Frames read from now on wait for this lock, so they find the handles in place.
      std::lock_guard lock(core->mu);
      core->wsh = wsh;
      core->conn = ws_conn;
      activate(*wsh);
    }
    reg_->AddSocket(core);
    return std::make_shared<WsImpl>(core);
  }

 private:
  std::shared_ptr<Registry> reg_;
  restinio::request_handle_t req_;
  bool head_;
  bool answered_ = false;
};

}  // namespace

// ---- Server ----

struct Server::Impl {
  Engine& engine;
  ServerOptions options;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  // One event loop per network thread, each with a listening socket of its own on the same port
  // (SO_REUSEPORT): the kernel spreads the connections over them, and no two network threads
  // contend for one loop.
  struct Loop {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<restinio::http_server_t<Traits>> server;
    std::thread thread;
    // Connection ids are the loop's own, so each loop keeps its own streams and sockets.
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<uint16_t> port{0};

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool running = false;
  bool stopped = false;

  Impl(Engine& e, ServerOptions o) : engine(e), options(std::move(o)) {}

  void StopLoops() {
    for (auto& l : loops) {
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops) {
      if (l->thread.joinable()) l->thread.join();
    }
    for (auto& l : loops) l->server.reset();
    loops.clear();
  }

  restinio::request_handling_status_t OnRequest(restinio::request_handle_t req,
                                                const std::shared_ptr<Registry>& registry) {
    if (req->body().size() > options.max_body_bytes) {
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      RestinioResponder::SendRaw(req, 413, h, "request body too large", false);
      return restinio::request_accepted();
    }
    if (engine.IsInline(req->header().method().c_str(), req->header().path())) {
      // Answered on this network thread once the connection has taken the request in: an answer
      // written from inside this call loses the pipelined requests read with it.
      asio::post(*registry->io, [this, req, registry] { Serve(req, registry); });
      return restinio::request_accepted();
    }
    try {
      pool->Submit([this, req, registry] { Serve(req, registry); });
    } catch (...) {
      // No thread could be started for it.
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      try {
        RestinioResponder::SendRaw(req, 503, h, "server busy", false);
      } catch (...) {
      }
    }
    return restinio::request_accepted();
  }

  void Serve(const restinio::request_handle_t& req, const std::shared_ptr<Registry>& registry) {
    const auto& head = req->header();
    Request r;
    r.method = std::string(head.method().c_str());
    r.raw_path = std::string(head.path());
    r.raw_query = std::string(head.query());
    auto decoded = PercentDecode(r.raw_path, false);
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->empty() || decoded->front() != '/') {
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("Connection", "close");
      try {
        RestinioResponder::SendRaw(req, 400, h, "400 Bad Request", false);
      } catch (...) {
      }
      return;
    }
    r.path = std::move(*decoded);
    head.for_each_field([&](const restinio::http_header_field_t& f) { r.headers.emplace_back(f.name(), f.value()); });
    // The body is read only through the context from here on.
    r.body = std::move(const_cast<std::string&>(req->body()));
    try {
      r.remote_ip = req->remote_endpoint().address().to_string();
    } catch (...) {
    }

    auto responder = std::make_shared<RestinioResponder>(registry, req, r.method == "HEAD");
    try {
      Context ctx(std::move(r), responder);
      engine.ServeHTTP(ctx);
    } catch (const std::exception& e) {
      util::WriteStderr(std::string("[HTTP] request failed: ") + e.what() + "\n");
    } catch (...) {
      util::WriteStderr("[HTTP] request failed\n");
    }
    if (!responder->Answered()) {
      try {
        responder->Send(500, HeaderList{}, std::string());
      } catch (...) {
      }
    }
  }
};

Server::Server(Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() { Stop(); }

namespace {

// Binds a plain socket (without SO_REUSEPORT) to the address and port and closes it again; gives
// the failure's text when the port is taken.
std::string ProbePortFree(const std::string& address, uint16_t port) {
  asio::io_context io;
  asio::error_code ec;
  auto addr = asio::ip::make_address(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) return ec.message();
  asio::ip::tcp::acceptor probe(io);
  asio::ip::tcp::endpoint ep(addr, port);
  probe.open(ep.protocol(), ec);
  if (ec) return ec.message();
  probe.set_option(asio::ip::tcp::acceptor::reuse_address{true}, ec);
  probe.bind(ep, ec);
  if (ec) return ec.message();
  probe.close(ec);
  return "";
}

}  // namespace

util::Status Server::Start() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.state_mu);
    if (d.running || d.stopped) return util::Fail("server already started");
  }
  // Bodies above the cap are answered 413 while they are at most twice the cap; beyond that the
  // connection is closed as soon as the cap's double is crossed, so no body is held beyond it.
  const uint64_t hard_limit = d.options.max_body_bytes > (UINT64_MAX / 2) ? UINT64_MAX : d.options.max_body_bytes * 2;
  const size_t n = d.options.network_threads == 0 ? 1 : d.options.network_threads;
  std::string failure;
  if (n > 1 && d.options.port != 0) {
    // The listening sockets share their port with each other only: a port that another server
    // (another instance of this one included) already listens on is refused as taken.
    failure = ProbePortFree(d.options.address, d.options.port);
  }
  for (size_t i = 0; i < n && failure.empty(); ++i) {
    auto loop = std::make_unique<Impl::Loop>();
    Impl::Loop* l = loop.get();
    l->registry->io = &l->io;
    restinio::server_settings_t<Traits> settings;
    // The first socket takes the port asked for (an ephemeral one for 0); the others join it.
    settings.port(i == 0 ? d.options.port : d.port.load())
        .max_pipelined_requests(2)
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(hard_limit))
        .connection_state_listener(std::make_shared<ConnectionListener>(l->registry))
        .socket_options_setter([](restinio::socket_options_t& opts) {
          asio::error_code ignored;
          opts.set_option(asio::ip::tcp::no_delay{true}, ignored);
        })
        .acceptor_options_setter([n](restinio::acceptor_options_t& opts) {
          opts.set_option(asio::ip::tcp::acceptor::reuse_address{true});
          if (n > 1) opts.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>{true});
        })
        .acceptor_post_bind_hook([&d, i](asio::ip::tcp::acceptor& acceptor) {
          if (i == 0) d.port = acceptor.local_endpoint().port();
        })
        .request_handler([&d, reg = l->registry](restinio::request_handle_t req) {
          return d.OnRequest(std::move(req), reg);
        });
    if (!d.options.address.empty()) settings.address(d.options.address);
    try {
      l->server = std::make_unique<restinio::http_server_t<Traits>>(restinio::external_io_context(l->io),
                                                                    std::move(settings));
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    l->work.emplace(asio::make_work_guard(l->io));
    l->thread = std::thread([l] {
      t_network_thread = true;
      while (true) {
        try {
          l->io.run();
          break;
        } catch (...) {
        }
      }
    });
    d.loops.push_back(std::move(loop));
    std::promise<std::string> opened;
    auto result = opened.get_future();
    l->server->open_async([&opened] { opened.set_value(""); },
                          [&opened](std::exception_ptr ex) {
                            std::string what = "unknown failure";
                            try {
                              std::rethrow_exception(ex);
                            } catch (const std::exception& e) {
                              what = e.what();
                            } catch (...) {
                            }
                            opened.set_value(what);
                          });
    failure = result.get();
  }
  if (!failure.empty()) {
    d.StopLoops();
    std::lock_guard lock(d.state_mu);
    d.stopped = true;
    return util::Fail(fmt::format("listen tcp {}:{}: {}", d.options.address, d.options.port, failure));
  }
  std::lock_guard lock(d.state_mu);
  d.running = true;
  return {};
}

void Server::Wait() {
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait(lock, [&] { return impl_->stopped; });
}

void Server::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.state_mu);
    if (!d.running) return;
    d.running = false;
  }
  // No new connections; open streams and websockets end; running handlers finish.
  for (auto& l : d.loops) {
    std::promise<void> closed;
    auto closed_f = closed.get_future();
    l->server->close_async([&closed] { closed.set_value(); }, [&closed](std::exception_ptr) { closed.set_value(); });
    closed_f.wait();
  }
  for (auto& l : d.loops) l->registry->CloseAll();
  d.pool->Stop();
  d.StopLoops();
  {
    std::lock_guard lock(d.state_mu);
    d.stopped = true;
  }
  d.state_cv.notify_all();
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace http
