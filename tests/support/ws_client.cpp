/*
 * Turns Boost.Beast's asynchronous websocket operations into blocking calls, using a private event
 * loop and no thread of its own. Connect, Send, Ping and Close start an operation whose handler
 * fills in a shared Completion, then drive the loop in RunUntil until it is done or time runs out.
 * Incoming messages go through one pending read into a queue that Read empties. Handlers run only
 * inside such a call or in Drop, so nothing is received or counted between calls.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

namespace testing_support {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Completion of one asynchronous operation; shared with its handler, which may run after the
// waiting call has given up.
struct Completion {
  bool done = false;
  beast::error_code ec;
  websocket::response_type res;
};

struct WsClient::Impl {
  explicit Impl(WsClient* o) : owner(o) {}

  WsClient* owner;
  // Declared before the stream, so that it is destroyed after it: the stream's socket belongs to
  // this loop.
  net::io_context ioc;
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  // Beast allows one read at a time on a stream, so this stays set from one call to the next until
  // the handler runs.
  bool read_pending = false;
  int ops = 0;  // asynchronous operations in flight
  std::deque<std::string> messages;

  void MarkClosed() {
    owner->closed_ = true;
    // A connection lost without a close frame has no reason, which leaves the code at 0.
    if (ws && ws->reason()) owner->close_code_ = static_cast<int>(ws->reason().code);
  }

  void StartRead() {
    if (read_pending || owner->closed_ || !ws) return;
    read_pending = true;
    ++ops;
    ws->async_read(buf, [this](beast::error_code ec, size_t) {
      --ops;
      read_pending = false;
      if (ec) {
        MarkClosed();
        return;
      }
      messages.push_back(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to this one, since async_read adds to what
      // the buffer holds.
      buf.consume(buf.size());
    });
  }

  // Runs the event loop until `done()` or the time-out; keeps a read pending meanwhile when
  // `reading`.
  template <class Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds timeout, bool reading) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (reading) StartRead();
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // With nothing in flight no handler can change the outcome, as after a failed read; looping
      // on would only spin until the deadline.
      if (ops == 0) return done();
      // An io_context that ran out of work stays stopped, and would run nothing more until
      // restarted.
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(deadline - now);
    }
    return true;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>(this)) {}

WsClient::~WsClient() { Drop(); }

bool WsClient::Connect(const std::string& host, unsigned short port, const std::string& target,
                       const WsConnectOptions& options) {
  Impl& d = *impl_;
  refused_status_ = 0;
  refused_body_.clear();
  error_.clear();
  closed_ = false;
  close_code_ = 0;
  d.messages.clear();
  d.ws.emplace(d.ioc);

  beast::error_code ec;
  tcp::resolver resolver(d.ioc);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) {
    error_ = ec.message();
    return false;
  }
  auto conn = std::make_shared<Completion>();
  ++d.ops;
  net::async_connect(d.ws->next_layer(), results, [&d, conn](beast::error_code e, const tcp::endpoint&) {
    --d.ops;
    conn->ec = e;
    conn->done = true;
  });
  // The time-out applies to each phase: with 10000 ms, connecting and the handshake may take 10
  // seconds each.
  if (!d.RunUntil([&] { return conn->done; }, options.timeout, false) || conn->ec) {
    error_ = conn->done ? conn->ec.message() : "connect timed out";
    Drop();
    return false;
  }

  // Copied because the stream keeps the decorator, while `options` is only the caller's reference.
  WsConnectOptions opts = options;
  d.ws->set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
    if (!opts.origin.empty()) req.set(beast::http::field::origin, opts.origin);
    for (const auto& [k, v] : opts.headers) req.set(k, v);
  }));
  d.ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs_;
  });

  auto shake = std::make_shared<Completion>();
  std::string host_header = options.host_header.empty() ? host + ":" + std::to_string(port) : options.host_header;
  ++d.ops;
  d.ws->async_handshake(shake->res, host_header, target, [&d, shake](beast::error_code e) {
    --d.ops;
    shake->ec = e;
    shake->done = true;
  });
  if (!d.RunUntil([&] { return shake->done; }, options.timeout, false)) {
    error_ = "handshake timed out";
    Drop();
    return false;
  }
  if (shake->ec) {
    error_ = shake->ec.message();
    if (shake->res.result_int() != 0) {
      refused_status_ = static_cast<int>(shake->res.result_int());
      refused_body_ = shake->res.body();
    }
    Drop();
    return false;
  }
  return true;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.ws) return std::nullopt;
  // The result is not needed: messages queued before the server closed are still handed out, one
  // per call, and only an empty queue gives none.
  d.RunUntil([&] { return !d.messages.empty() || closed_; }, timeout, true);
  if (d.messages.empty()) return std::nullopt;
  std::string m = std::move(d.messages.front());
  d.messages.pop_front();
  return m;
}

bool WsClient::Send(const std::string& text) {
  Impl& d = *impl_;
  if (!d.ws || closed_) return false;
  auto c = std::make_shared<Completion>();
  // async_write does not copy its buffer, so the handler shares ownership of the text in case the
  // wait ends first.
  auto data = std::make_shared<std::string>(text);
  d.ws->text(true);
  ++d.ops;
  d.ws->async_write(net::buffer(*data), [&d, c, data](beast::error_code e, size_t) {
    --d.ops;
    c->ec = e;
    c->done = true;
  });
  if (!d.RunUntil([&] { return c->done; }, std::chrono::seconds(10), false)) return false;
  return !c->ec;
}

// True means that the ping was written, not that it was answered; WaitPong does the reading that
// counts the answer.
bool WsClient::Ping(const std::string& payload) {
  Impl& d = *impl_;
  if (!d.ws || closed_) return false;
  auto c = std::make_shared<Completion>();
  ++d.ops;
  d.ws->async_ping(websocket::ping_data(payload.c_str()), [&d, c](beast::error_code e) {
    --d.ops;
    c->ec = e;
    c->done = true;
  });
  if (!d.RunUntil([&] { return c->done; }, std::chrono::seconds(10), false)) return false;
  return !c->ec;
}

bool WsClient::WaitPong(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  // Only a pong counted from here on will do: with 2 counted already, it waits for the third.
  int before = pongs_;
  return d.RunUntil([&] { return pongs_ > before || closed_; }, timeout, true) && pongs_ > before;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.ws) return true;
  return d.RunUntil([&] { return closed_; }, timeout, true);
}

void WsClient::Close() {
  Impl& d = *impl_;
  if (!d.ws || closed_) return;
  auto c = std::make_shared<Completion>();
  ++d.ops;
  d.ws->async_close(websocket::close_code::normal, [&d, c](beast::error_code) {
    --d.ops;
    c->done = true;
  });
  d.RunUntil([&] { return c->done; }, std::chrono::seconds(2), false);
  // The close handler records nothing about the connection; it is the read kept pending here that
  // sets closed_ and the close code.
  WaitClosed(std::chrono::seconds(2));
  Drop();
}

void WsClient::Drop() {
  Impl& d = *impl_;
  if (!d.ws) return;
  beast::error_code ignored;
  d.ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  d.ws->next_layer().close(ignored);
  // Let the cancelled operations finish before the stream goes.
  if (d.ops > 0) {
    if (d.ioc.stopped()) d.ioc.restart();
    d.ioc.run_for(std::chrono::milliseconds(200));
  }
  // Handlers use the stream through Impl, so it goes only after the loop has had its chance to run
  // them.
  d.ws.reset();
  d.read_pending = false;
  d.ops = 0;
  closed_ = true;
}

}  // namespace testing_support
