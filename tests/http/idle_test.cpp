// Idle connections: one that sends no complete request head within the idle time-out (after it
// opened or after its last answer) is closed; answers in progress are never idle.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "util/open_files.h"

namespace http_test {
namespace {

using namespace std::chrono_literals;

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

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

// A request body that sends nothing for the body time-out closes its connection and gives its
// share of the body budget back; one that keeps coming, however slowly, is served.
TEST_F(IdleTest, StalledBodiesAreClosedAndSlowOnesServed) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  engine_.POST("/upload", [runs](http::Context& c) {
    ++*runs;
    c.String(200, "got " + std::to_string(c.Body().size()));
  });
  // A tenth of the time-out between the slow body's pieces: a busy machine may hold a piece back
  // several times that long without the body being taken for stalled.
  const auto timeout = 1s;
  StartServer(http::ServerOptions{.body_timeout = timeout});
  const std::string fixed = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
  const std::string chunked =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head, first;
  } stalls[] = {
      {"a sized body", fixed, std::string(999, 'b')},
      {"a chunked body", chunked, "3e8\r\n" + std::string(500, 'b')},
  };
  for (const auto& c : stalls) {
    SCOPED_TRACE(c.name);
    RawConn conn(Port());
    conn.Send(c.head + c.first);
    EXPECT_TRUE(testing_support::Eventually([&] { return server_->BufferedBodyBytes() > 0; }));
    EXPECT_TRUE(conn.ClosedWithin(testing_support::kWaitLimit));
    EXPECT_TRUE(testing_support::Eventually([&] { return server_->BufferedBodyBytes() == 0; }));
  }
  EXPECT_EQ(runs->load(), 0);

  RawConn slow(Port());
  slow.Send(fixed);
  for (int i = 0; i < 10; ++i) {  // a whole time-out in all, never more than a tenth of it without a byte
    std::this_thread::sleep_for(timeout / 10);
    slow.Send(std::string(100, 'b'));
  }
  EXPECT_TRUE(slow.ReadUntil("got 1000"));
  EXPECT_EQ(runs->load(), 1);
}

// Many keep-alive clients whose next request comes about when the idle check closes their
// connection: each request is either answered or never run.
TEST_F(IdleTest, ARequestMeetingTheIdleCheckIsAnsweredOrNeverRun) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  engine_.POST("/count", [runs](http::Context& c) {
    ++*runs;
    c.String(200, "counted");
  });
  StartServer(http::ServerOptions{.idle_timeout = 20ms});
  constexpr int kClients = 400;
  constexpr int kRequests = 8;  // per client
  const std::string request = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx";
  using Clock = std::chrono::steady_clock;
  struct Client {
    std::unique_ptr<RawConn> conn;
    Clock::time_point next;
    bool waiting = false;
    int sent = 0;
  };
  std::srand(7);
  auto pause = [] { return std::chrono::milliseconds(12 + std::rand() % 16); };  // about the idle limit
  std::vector<Client> clients(kClients);
  for (auto& c : clients) {
    c.conn = std::make_unique<RawConn>(Port());
    ASSERT_TRUE(c.conn->ok());
    c.next = Clock::now() + pause();
  }
  int answered = 0, unanswered = 0;
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    bool busy = false;
    std::vector<pollfd> fds;
    std::vector<Client*> of;
    for (auto& c : clients) {
      if (!c.waiting && c.sent < kRequests && Clock::now() >= c.next) {
        c.conn->Send(request);
        c.waiting = true;
        ++c.sent;
      }
      busy = busy || c.waiting || c.sent < kRequests;
      if (c.waiting) {
        fds.push_back(pollfd{c.conn->fd(), POLLIN, 0});
        of.push_back(&c);
      }
    }
    if (!busy) break;
    if (::poll(fds.data(), fds.size(), 1) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = *of[i];
      const bool open = c.conn->Read(0ms);
      if (c.conn->received.find("\r\n\r\ncounted") != std::string::npos) {
        ++answered;
        c.conn->received.clear();
        c.waiting = false;
        c.next = Clock::now() + pause();
      } else if (!open) {
        // Closed with the request unanswered: a client asks again on a new connection.
        ++unanswered;
        c.conn = std::make_unique<RawConn>(Port());
        c.waiting = false;
        c.next = Clock::now();
      }
    }
  }
  EXPECT_EQ(answered + unanswered, kClients * kRequests);
  EXPECT_GT(answered, 0);
  // Every request that ran was answered.
  EXPECT_TRUE(testing_support::Eventually([&] { return runs->load() >= answered; }));
  EXPECT_EQ(runs->load(), answered) << unanswered << " requests met a closing connection";
}

}  // namespace
}  // namespace http_test
