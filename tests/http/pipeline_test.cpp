// Requests sent back to back on one connection before any answer (HTTP/1.1 pipelining).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
