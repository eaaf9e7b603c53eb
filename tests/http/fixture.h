#pragma once
// A real server on an ephemeral loopback port around an engine the test fills
// with its routes, and helpers that keep waiting tests bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

namespace http_test {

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
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
