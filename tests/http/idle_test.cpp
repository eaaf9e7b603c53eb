// Idle connections: one that sends no complete request head within the idle time-out (after it
// opened or after its last answer) is closed; answers in progress are never idle.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/ws_client.h"
#include "util/open_files.h"

namespace http_test {
namespace {

using namespace std::chrono_literals;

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
    auto end = std::chrono::steady_clock::now() + 10s;
    while (received.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Read(100ms))
        return received.find(what) != std::string::npos;
    }
    return true;
  }
  // True when the server closes the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!Read(50ms)) return true;
    }
    return false;
  }

  std::string received;

 private:
  int fd_ = -1;
};

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

const char kGetOk[] = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class IdleTest : public ServerTest {
 protected:
  void SetUp() override {
    engine_.GET("/ok", [](http::Context& c) { c.String(200, "ok"); });
    engine_.GET("/health", [](http::Context& c) { c.String(200, "running"); });
    engine_.GET("/slow", [this](http::Context& c) {
      Release()->Wait(30s);
      c.String(200, "slow");
    });
    engine_.GET("/stream", [this](http::Context& c) {
      auto s = c.StartStream(200);
      s->Write("first;");
      Release()->Wait(30s);
      s->Write("second;");
      s->End();
    });
    engine_.GET("/ws", [this](http::Context& c) {
      auto ws = c.UpgradeWebSocket(http::WebSocketHandlers{});
      std::lock_guard lock(mu_);
      ws_ = ws;
    });
  }
  std::shared_ptr<http::WebSocket> Ws() {
    std::lock_guard lock(mu_);
    return ws_;
  }
  // What the slow handlers wait for.
  std::shared_ptr<Gate> Release() {
    std::lock_guard lock(mu_);
    return release_;
  }
  void NewRelease() {
    std::lock_guard lock(mu_);
    release_ = std::make_shared<Gate>();
  }

  std::mutex mu_;
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
  std::shared_ptr<http::WebSocket> ws_;
};

TEST_F(IdleTest, ConnectionsWithoutARequestCloseAndAnswersInProgressStay) {
  const auto limit = 300ms;
  StartServer(http::ServerOptions{.idle_timeout = limit});
  // Well past the limit, for the connections that must stay.
  const auto past = 3 * limit;
  struct Case {
    const char* name;
    bool closed;
    // Drives the connection; gives whether the server closed it.
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"silent from its opening", true,
       [&] {
         RawConn c(Port());
         auto start = std::chrono::steady_clock::now();
         bool closed = c.ClosedWithin(10s);
         EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
         return closed;
       }},
      {"a head sent one byte at a time", true,
       [&] {
         RawConn c(Port());
         std::string head = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(1000, 'a');
         for (char ch : head) {
           c.Send(std::string(1, ch));
           if (!c.Read(limit / 6)) return true;
         }
         return false;
       }},
      {"silent after its answer", true,
       [&] {
         RawConn c(Port());
         c.Send(kGetOk);
         EXPECT_TRUE(c.ReadUntil("\r\n\r\nok"));
         // The keep-alive connection takes a second request before the limit...
         c.received.clear();
         c.Send(kGetOk);
         EXPECT_TRUE(c.ReadUntil("\r\n\r\nok"));
         // ...and closes after it.
         return c.ClosedWithin(10s);
       }},
      {"a handler running past the limit", false,
       [&] {
         RawConn c(Port());
         c.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         bool closed = c.ClosedWithin(past);
         Release()->Open();
         EXPECT_TRUE(c.ReadUntil("\r\n\r\nslow"));
         return closed;
       }},
      {"a quiet event stream", false,
       [&] {
         RawConn c(Port());
         c.Send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         EXPECT_TRUE(c.ReadUntil("first;"));
         bool closed = c.ClosedWithin(past);
         Release()->Open();
         EXPECT_TRUE(c.ReadUntil("second;"));
         return closed;
       }},
      {"a quiet websocket", false,
       [&] {
         testing_support::WsClient c;
         EXPECT_TRUE(c.Connect("127.0.0.1", Port(), "/ws"));
         EXPECT_TRUE(Eventually([&] { return Ws() != nullptr; }));
         bool closed = c.WaitClosed(past);
         if (auto ws = Ws()) ws->SendText("hello");
         EXPECT_EQ(c.Read(), "hello");
         return closed || c.Closed();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewRelease();
    EXPECT_EQ(c.run(), c.closed);
  }
}

TEST_F(IdleTest, SilentConnectionsGiveTheirDescriptorsBack) {
  // Each connection takes two descriptors here: the client's and the server's.
  constexpr size_t kConnections = 1100;
  if (util::RaiseOpenFileLimit() < static_cast<long>(2 * kConnections + 200)) {
    GTEST_SKIP() << "the open file limit is too low for this test";
  }
  StartServer(http::ServerOptions{.idle_timeout = 3s});
  const size_t before = OpenDescriptors();
  std::vector<std::unique_ptr<RawConn>> silent;
  for (size_t i = 0; i < kConnections; ++i) {
    silent.push_back(std::make_unique<RawConn>(Port()));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  // Held, they do not keep the server from answering.
  client().SetTimeout(10s);
  auto health = client().Get("/health");
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_GE(OpenDescriptors(), before + kConnections);
  // The server lets every one of them go.
  size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (auto& c : silent) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    closed += c->ClosedWithin(std::max(left, std::chrono::milliseconds(50))) ? 1 : 0;
  }
  EXPECT_EQ(closed, kConnections);
  silent.clear();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before + 2; }))
      << OpenDescriptors() << " " << before;
}

}  // namespace
}  // namespace http_test
