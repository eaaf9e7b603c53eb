#pragma once
// A websocket client for tests, on Boost.Beast. Calls block the calling thread
// (each with a time-out); a read that times out stays pending, so a later Read
// picks up the message it was waiting for. Not for use from several threads.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct WsConnectOptions {
  std::string origin{};                                        // sent as the Origin header when not empty
  std::string host_header{};                                   // the Host header; empty: "host:port"
  std::vector<std::pair<std::string, std::string>> headers{};  // further request headers
  std::chrono::milliseconds timeout{10000};
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to ws://host:port<target> (target with its query, such as "/api/ws?novel_id=n1").
  // False when the connection or the upgrade failed; a refused upgrade's HTTP status is then in
  // RefusedStatus() and its body in RefusedBody().
  bool Connect(const std::string& host, unsigned short port, const std::string& target,
               const WsConnectOptions& options = {});
  int RefusedStatus() const { return refused_status_; }
  const std::string& RefusedBody() const { return refused_body_; }
  const std::string& Error() const { return error_; }

  // The next text (or binary) message; none when none arrived within the time-out or the
  // connection closed (see Closed()).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool Send(const std::string& text);
  // Sends a ping; the pongs received are counted (while reading) in Pongs().
  bool Ping(const std::string& payload = {});
  int Pongs() const { return pongs_; }
  // Keeps reading for up to `timeout` until a pong arrives; true when one did.
  bool WaitPong(std::chrono::milliseconds timeout);
  // Reads until the server closes the connection or the time-out passes; true when it closed.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Sends a close frame and waits briefly for the server's.
  void Close();
  // Drops the TCP connection without a close frame.
  void Drop();

  bool Closed() const { return closed_; }
  int CloseCode() const { return close_code_; }  // the server's close code, 0 when none

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int refused_status_ = 0;
  std::string refused_body_;
  std::string error_;
  bool closed_ = false;
  int close_code_ = 0;
  int pongs_ = 0;
  friend struct Impl;
};

}  // namespace testing_support
