#pragma once
// What the server's parts share on top of RESTinio: the server's traits, the copying of our
// answer headers onto RESTinio's answers, and the wait for one write to reach the socket.
#include <restinio/all.hpp>
#include <restinio/websocket/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_socket.h"
#include "http/context.h"
#include "http/text.h"

namespace http {

namespace rws = restinio::websocket::basic;

class Registry;

// Tells the registry of a loop when its connections close.
class ConnectionListener {
 public:
  explicit ConnectionListener(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept;

 private:
  std::shared_ptr<Registry> reg_;
};

struct Traits : public restinio::traits_t<restinio::null_timer_manager_t, restinio::null_logger_t> {
  using connection_state_listener_t = ConnectionListener;
  using stream_socket_t = ConnectionSocket;
};

using ResponseChunked = restinio::response_builder_t<restinio::chunked_output_t>;

// True on the server's network threads (marked when their loop starts).
bool OnNetworkThread();
void MarkNetworkThread();

// Header text with its line breaks turned into spaces.
std::string CleanHeaderText(std::string_view s);

restinio::http_status_line_t StatusLine(int status);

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

}  // namespace http
