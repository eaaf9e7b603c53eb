#include "http/websocket_connection.h"

#include "util/log.h"

namespace http {

namespace {

// Runs `fn` on the connection's network thread; nothing escapes it.
void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    util::WriteStderr(std::string("[HTTP] websocket task failed: ") + e.what() + "\n");
  } catch (...) {
    util::WriteStderr("[HTTP] websocket task failed\n");
  }
}

// One write handed over without waiting: reported once, by its write notificator or by the timer
// of its time-out, whichever comes first.
struct PendingWrite {
  std::atomic<bool> reported{false};
  std::function<void(bool)> done;
  std::shared_ptr<asio::steady_timer> timer;  // touched on the network thread only

  void Report(bool ok) {
    if (reported.exchange(true)) return;
    if (done) done(ok);
  }
  void StopTimer() {
    if (auto t = std::move(timer)) t->cancel();
  }
};

// The wait for the peer's close frame after ours, and for a pong to be written.
constexpr std::chrono::seconds kCloseWait{2};
constexpr std::chrono::seconds kPongWriteWait{10};

}  // namespace

bool WsCore::Send(rws::opcode_t opcode, std::string_view payload, std::shared_ptr<WriteWaiter> waiter,
                  std::function<void(const asio::error_code&)> written) {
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

bool WsCore::Post(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (closed || io == nullptr) return false;
  asio::post(*io, [fn = std::move(fn)] { RunGuarded(fn); });
  return true;
}

// The timer is not cancelled when the connection ends; its handler then does nothing.
bool WsCore::After(std::chrono::milliseconds delay, std::function<void()> fn) {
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

void WsCore::SendTextAsync(std::string text, std::chrono::milliseconds timeout,
                           std::function<void(bool)> done) {
  auto pending = std::make_shared<PendingWrite>();
  pending->done = std::move(done);
  {
    std::lock_guard lock(mu);
    if (!closed && io != nullptr) {
      // On the network thread, so that the frames leave in the order they were handed over and the
      // timer is only touched there.
      asio::post(*io, [self = shared_from_this(), pending, text = std::move(text), timeout] {
        pending->timer = std::make_shared<asio::steady_timer>(*self->io, timeout);
        pending->timer->async_wait([pending](const asio::error_code& ec) {
          if (!ec) pending->Report(false);
        });
        bool handed =
            self->Send(rws::opcode_t::text_frame, text, nullptr, [pending](const asio::error_code& ec) {
              pending->StopTimer();
              pending->Report(!ec);
            });
        if (!handed) {
          pending->StopTimer();
          pending->Report(false);
        }
      });
      return;
    }
  }
  pending->Report(false);
}

void WsCore::Close(int code, std::string_view reason) {
  rws::ws_handle_t h;
  std::shared_ptr<SocketLink> l;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu);
    if (closed.exchange(true)) return;
    h = std::move(wsh);
    l = std::move(link);
    on_close = std::move(handlers.on_close);
    handlers = {};
  }
  if (h) {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xff));
    payload.push_back(static_cast<char>(code & 0xff));
    payload.append(reason.substr(0, 123));
    try {
      // The connection keeps this callback in its write queue until the frame has left, so it
      // must not own the socket: a peer that stopped reading would keep both alive for good.
      h->send_message(rws::final_frame, rws::opcode_t::connection_close_frame,
                      restinio::writable_item_t{std::move(payload)},
                      [weak = std::weak_ptr<SocketLink>(l)](const asio::error_code&) {
                        if (auto link = weak.lock()) link->CloseSocket();
                      });
    } catch (...) {
      h->kill();
      if (l) l->CloseSocket();
    }
    CloseSocketLater(l);
  } else if (l) {
    l->CloseSocket();
  }
  if (on_close) {
    try {
      on_close();
    } catch (...) {
    }
  }
}

void WsCore::Ended() {
  rws::ws_handle_t h;
  std::shared_ptr<SocketLink> l;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu);
    if (closed.exchange(true)) return;
    h = std::move(wsh);
    l = std::move(link);
    on_close = std::move(handlers.on_close);
    handlers = {};
  }
  // RESTinio has sent its close frame (its own, or the answer to the peer's): a peer that does not
  // close its end is not waited for.
  CloseSocketLater(l);
  if (on_close) {
    try {
      on_close();
    } catch (...) {
    }
  }
}

void WsCore::CloseSocketLater(const std::shared_ptr<SocketLink>& l) {
  if (io == nullptr || !l) return;
  try {
    auto timer = std::make_shared<asio::steady_timer>(*io, kCloseWait);
    timer->async_wait([timer, l](const asio::error_code&) { l->CloseSocket(); });
  } catch (...) {
    l->CloseSocket();
  }
}

namespace {
std::atomic<size_t> g_pong_deadlines{0};
}  // namespace

PongDeadline::PongDeadline(asio::io_context& io) : timer(io) { g_pong_deadlines.fetch_add(1); }
PongDeadline::~PongDeadline() { g_pong_deadlines.fetch_sub(1); }
size_t PongDeadlinesAlive() { return g_pong_deadlines.load(); }

void WsCore::SendPong(std::string payload) {
  if (pong_writing) {
    next_pong = std::move(payload);
    return;
  }
  pong_writing = true;
  const uint64_t seq = ++pong_seq;
  std::weak_ptr<WsCore> weak = weak_from_this();
  if (!Send(rws::opcode_t::pong_frame, payload, nullptr, [weak](const asio::error_code&) {
        if (auto self = weak.lock()) self->PongWritten();
      })) {
    pong_writing = false;
    return;
  }
  if (io == nullptr) return;
  auto deadline = pong_deadline.lock();
  if (!deadline) {
    deadline = std::make_shared<PongDeadline>(*io);
    pong_deadline = deadline;
  }
  // Setting the time again ends a wait still pending (its handler runs at once, doing nothing).
  deadline->timer.expires_after(kPongWriteWait);
  deadline->timer.async_wait([deadline, weak, seq](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->pong_writing || self->pong_seq != seq) return;
    self->Close(1000, "");  // a peer that takes no pong is ended, as for a notice it does not take
  });
}

void WsCore::PongWritten() {
  pong_writing = false;
  ++pong_seq;  // the deadline of the pong written does nothing
  // (Once the connection has ended its deadline's wait, if any, does nothing and goes with the loop.)
  if (!closed) {
    if (auto deadline = pong_deadline.lock()) deadline->timer.cancel();
  }
  if (!next_pong) return;
  std::string payload = std::move(*next_pong);
  next_pong.reset();
  SendPong(std::move(payload));
}

void WsCore::Deliver(const std::string& text) {
  std::function<void(std::string_view)> cb;
  {
    std::lock_guard lock(mu);
    cb = handlers.on_text;
  }
  if (cb) cb(text);
}

bool WsCore::TooBig(size_t size) {
  std::lock_guard lock(mu);
  return handlers.max_message_bytes != 0 && size > handlers.max_message_bytes;
}

void WsCore::OnFrame(const rws::ws_handle_t&, const rws::message_handle_t& m) {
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
      SendPong(m->payload());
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

void WsFrameHandler::operator()(rws::ws_handle_t h, rws::message_handle_t m) {
  try {
    core->OnFrame(h, m);
  } catch (const std::exception& e) {
    util::WriteStderr(std::string("[HTTP] websocket handler failed: ") + e.what() + "\n");
  } catch (...) {
    util::WriteStderr("[HTTP] websocket handler failed\n");
  }
}

bool WsImpl::SendTextWait(std::string_view text, std::chrono::milliseconds timeout) {
  if (OnNetworkThread()) return SendText(text);
  auto waiter = std::make_shared<WriteWaiter>();
  if (!core_->Send(rws::opcode_t::text_frame, text, waiter)) return false;
  return waiter->Wait(timeout);
}

}  // namespace http
