#pragma once
// A real server on an ephemeral loopback port around an engine the test fills
// with its routes, and helpers that keep waiting tests bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

namespace http_test {

// What a handler answered, for engines run without a socket.
struct SentAnswer {
  int status = 0;
  http::HeaderList headers;
  std::string body;
  int sends = 0;
};

class RecordingResponder : public http::Responder {
 public:
  explicit RecordingResponder(SentAnswer* out) : out_(out) {}
  void Send(int status, const http::HeaderList& headers, std::string body) override {
    out_->status = status;
    out_->headers = headers;
    out_->body = std::move(body);
    ++out_->sends;
  }
  std::shared_ptr<http::Stream> StartStream(int, const http::HeaderList&) override { return nullptr; }
  std::shared_ptr<http::WebSocket> Upgrade(const http::HeaderList&, http::WebSocketHandlers) override {
    return nullptr;
  }

 private:
  SentAnswer* out_;
};

// Runs one request through the engine in this thread; the engine's own log lines are written
// by the time it returns.
inline SentAnswer ServeDirect(http::Engine& engine, std::string method, std::string path,
                              std::string query = "") {
  SentAnswer sent;
  http::Request r;
  r.method = std::move(method);
  r.path = r.raw_path = std::move(path);
  r.raw_query = std::move(query);
  r.remote_ip = "127.0.0.1";
  http::Context ctx(std::move(r), std::make_shared<RecordingResponder>(&sent));
  engine.ServeHTTP(ctx);
  return sent;
}

// A one-shot signal with a bounded wait.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `pred` until it holds or the time-out passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline constexpr char kGetOk[] = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A client on a bare socket.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads what arrives within `timeout` into the received text; false once the server has closed
  // the connection.
  bool Read(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until the text holds `what` (true) or the connection closed or 10 s passed.
  bool ReadUntil(const std::string& what) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Read(std::chrono::milliseconds(100)))
        return received.find(what) != std::string::npos;
    }
    return true;
  }
  // True when the server closes the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!Read(std::chrono::milliseconds(50))) return true;
    }
    return false;
  }

  std::string received;

 private:
  int fd_ = -1;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(http::ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(engine_, options);
    auto st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ASSERT_NE(server_->Port(), 0);
    client_ = std::make_unique<testing_support::HttpClient>(BaseURL());
  }
  void TearDown() override { server_.reset(); }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  uint16_t Port() const { return server_->Port(); }
  testing_support::HttpClient& client() { return *client_; }

  http::Engine engine_{http::EngineOptions{.request_logger = false, .recovery = true}};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<testing_support::HttpClient> client_;
};

}  // namespace http_test
