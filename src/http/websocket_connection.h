#pragma once
// Websockets after the upgrade: the frames RESTinio reads are gathered into messages for the
// handlers, pings are answered, and a close from our side sends the close frame and then closes
// the socket once the frame has left (or after two seconds when the peer does not take it). A
// close that RESTinio sends or answers itself (invalid data, a protocol error, the peer's close)
// closes the socket two seconds later when the peer has not closed it by then.
// Pings are answered one at a time: while a pong is being written only the latest ping's payload
// waits for its turn (a peer that sends pings and reads nothing holds two pongs, not one per
// ping), and a pong not written within ten seconds ends the connection. One timer per connection
// keeps that deadline, set again for each pong and stopped once the pong is written.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/restinio_glue.h"
#include "http/server.h"

namespace http {

// The deadline of the pong being written: one timer of the connection's.
struct PongDeadline {
  explicit PongDeadline(asio::io_context& io);
  ~PongDeadline();
  PongDeadline(const PongDeadline&) = delete;
  PongDeadline& operator=(const PongDeadline&) = delete;
  asio::steady_timer timer;
};

struct WsCore : public std::enable_shared_from_this<WsCore> {
  std::recursive_mutex mu;
  WebSocketHandlers handlers;
  rws::ws_handle_t wsh;              // held until the connection ends
  std::shared_ptr<SocketLink> link;  // to close the socket after our close frame
  std::atomic<bool> closed{false};
  std::string message;  // a fragmented message being gathered
  bool gathering = false;
  asio::io_context* io = nullptr;
  // The pongs (network thread only).
  bool pong_writing = false;
  std::optional<std::string> next_pong;
  uint64_t pong_seq = 0;
  // Held by its waits alone, so that it goes with the loop's work, on the loop's thread.
  std::weak_ptr<PongDeadline> pong_deadline;

  // Hands a frame to the connection; `written` (when given, and no `waiter`) is RESTinio's write
  // notificator of the frame.
  bool Send(rws::opcode_t opcode, std::string_view payload, std::shared_ptr<WriteWaiter> waiter = nullptr,
            std::function<void(const asio::error_code&)> written = nullptr);
  // The connection's event loop: work and timers on its network thread, until the connection ends.
  bool Post(std::function<void()> fn);
  bool After(std::chrono::milliseconds delay, std::function<void()> fn);
  void SendTextAsync(std::string text, std::chrono::milliseconds timeout, std::function<void(bool)> done);
  // Ends the connection from our side.
  void Close(int code, std::string_view reason);
  // The connection ended on the peer's side (its close frame, or a broken connection).
  void Ended();
  // Called by RESTinio on the connection's network thread, one frame at a time.
  void OnFrame(const rws::ws_handle_t& h, const rws::message_handle_t& m);

 private:
  void Deliver(const std::string& text);
  bool TooBig(size_t size);
  void SendPong(std::string payload);
  void PongWritten();
  // Closes the socket after the wait for the peer's close frame.
  void CloseSocketLater(const std::shared_ptr<SocketLink>& l);
};

// The message handler RESTinio calls with every frame.
struct WsFrameHandler {
  std::shared_ptr<WsCore> core;
  void operator()(rws::ws_handle_t h, rws::message_handle_t m);
};

class WsImpl : public WebSocket, public EventLoop {
 public:
  explicit WsImpl(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}
  EventLoop* Loop() override { return this; }
  bool Post(std::function<void()> fn) override { return core_->Post(std::move(fn)); }
  bool After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return core_->After(delay, std::move(fn));
  }
  void SendTextAsync(std::string text, std::chrono::milliseconds timeout,
                     std::function<void(bool)> done) override {
    core_->SendTextAsync(std::move(text), timeout, std::move(done));
  }
  bool SendText(std::string_view text) override { return core_->Send(rws::opcode_t::text_frame, text); }
  bool SendPing(std::string_view payload) override {
    return core_->Send(rws::opcode_t::ping_frame, payload.substr(0, 125));
  }
  void Close(int code, std::string_view reason) override { core_->Close(code, reason); }
  bool SendTextWait(std::string_view text, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<WsCore> core_;
};

}  // namespace http
