// Requests sent back to back on one connection before any answer (HTTP/1.1 pipelining).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using http_test::ServerTest;

// Sends `wire` in one write and reads until `answers` answers arrived, the peer closed, or 10 s passed.
std::string SendAndRead(uint16_t port, const std::string& wire, const std::string& marker, int answers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, wire.data(), wire.size(), 0) == static_cast<ssize_t>(wire.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto count = [&] {
      int n = 0;
      for (size_t at = got.find(marker); at != std::string::npos; at = got.find(marker, at + 1)) ++n;
      return n;
    };
    while (count() < answers && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return got;
}

TEST_F(ServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  engine_.GET("/n", [](http::Context& c) { c.String(200, "answer-" + c.Query("i").value_or("")); });
  engine_.GET("/inline", [](http::Context& c) { c.String(200, "answer-" + c.Query("i").value_or("")); });
  engine_.ServeInline("GET", "/inline");
  StartServer();
  // Answers written on the network thread (the inline route) and by workers; 100 requests fill
  // more than one read of the connection.
  const std::pair<int, const char*> cases[] = {{2, "/n"},       {8, "/n"},       {20, "/n"},     {100, "/n"},
                                               {8, "/inline"}, {20, "/inline"}, {100, "/inline"}};
  for (auto [n, path] : cases) {
    std::string wire;
    for (int i = 0; i < n; ++i) {
      wire += std::string("GET ") + path + "?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    std::string got = SendAndRead(Port(), wire, "answer-", n);
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      std::string want = "answer-" + std::to_string(i);
      size_t next = got.find(want, at);
      ASSERT_NE(next, std::string::npos) << n << " pipelined to " << path << ": answer " << i << " missing or out of order\n" << got;
      at = next + want.size();
    }
  }
}

// The requests of one connection run one after another: a write answered before a read on the
// same connection is seen by that read. The write waits a while for a request that runs beside
// it (there is none when they run in turn), then stores its text.
TEST_F(ServerTest, PipelinedRequestsOfOneConnectionRunOneAfterAnother) {
  std::mutex mu;
  std::string stored = "old";
  int running = 0, most_running = 0;
  auto enter = [&] {
    std::lock_guard lock(mu);
    most_running = std::max(most_running, ++running);
  };
  auto leave = [&] {
    std::lock_guard lock(mu);
    --running;
  };
  auto read_started = std::make_shared<http_test::Gate>();  // one per case
  auto gate = [&] {
    std::lock_guard lock(mu);
    return read_started;
  };
  engine_.PUT("/text", [&](http::Context& c) {
    enter();
    gate()->Wait(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(mu);
      stored = c.Body();
    }
    leave();
    c.String(200, "put-done");
  });
  auto get = [&](http::Context& c) {
    enter();
    gate()->Open();
    std::string now;
    {
      std::lock_guard lock(mu);
      now = stored;
    }
    leave();
    c.String(200, "text=" + now + ";");
  };
  engine_.GET("/text", get);
  engine_.GET("/inline-text", get);
  engine_.ServeInline("GET", "/inline-text");
  StartServer();
  struct Case {
    const char* name;
    std::vector<std::string> puts;  // written one after another, then read
    const char* read_path;
  };
  const Case cases[] = {
      {"write then read, both on workers", {"new"}, "/text"},
      {"write then read on the network thread", {"new"}, "/inline-text"},
      {"two writes then a read", {"first", "second"}, "/text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire;
    for (const auto& text : c.puts) {
      wire += "PUT /text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
              text;
    }
    wire += std::string("GET ") + c.read_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string got = SendAndRead(Port(), wire, "text=", 1);
    EXPECT_NE(got.find("text=" + c.puts.back() + ";"), std::string::npos) << got;
    std::lock_guard lock(mu);
    EXPECT_EQ(most_running, 1) << "requests of one connection ran side by side";
    most_running = 0;
    stored = "old";
    read_started = std::make_shared<http_test::Gate>();
  }
}

}  // namespace
