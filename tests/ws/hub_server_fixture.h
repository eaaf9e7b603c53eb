#pragma once
// The hub behind a real server on a free loopback port, for tests that talk to it with real
// websocket clients.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "http/server.h"
#include "ws/hub.h"

namespace ws_testing {

// Polls f every 5 ms until it holds or `within` has passed; gives its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class HubServerTest : public testing::Test {
 protected:
  void Start(ws::HubOptions opts = {}) {
    hub_ = std::make_unique<ws::Hub>(opts);
    engine_ = std::make_unique<http::Engine>(http::EngineOptions{.request_logger = false, .recovery = true});
    engine_->GET("/api/ws", [hub = hub_.get()](http::Context& c) { hub->HandleWebSocket(c); });
    server_ = std::make_unique<http::Server>(*engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    hub_.reset();
  }

  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace ws_testing
