// The hub behind the real server, talked to by a real websocket client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "hub_server_fixture.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "ws/hub.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WsClient;
using testing_support::WsConnectOptions;

using ws_testing::eventually;

class WsServerTest : public ws_testing::HubServerTest {
 protected:
};

// Connects and gives the HTTP status of the answer to the upgrade (101 when upgraded).
int connect(WsClient& c, uint16_t port, const std::string& target, WsConnectOptions opts = {}) {
  if (c.Connect("127.0.0.1", port, target, opts)) return 101;
  return c.RefusedStatus();
}

// A websocket client on a bare socket, to send frame headers without their payloads.
class RawWs {
 public:
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open(uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(5s)) return false;
    }
    bool upgraded = in_.rfind("HTTP/1.1 101", 0) == 0;
    in_.erase(0, in_.find("\r\n\r\n") + 4);
    return upgraded;
  }
  void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The next frame from the server: its opcode and payload; none within the time-out or once closed.
  std::optional<std::pair<int, std::string>> ReadFrame(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (in_.size() >= 2) {
        size_t len = static_cast<unsigned char>(in_[1]) & 0x7f, head = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
          head = 4;
        }
        if (len < 126 || head == 4) {
          if (in_.size() >= head + len) {
            std::pair<int, std::string> frame{static_cast<unsigned char>(in_[0]) & 0x0f,
                                              in_.substr(head, len)};
            in_.erase(0, head + len);
            return frame;
          }
        }
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) return std::nullopt;
    }
  }
  // True when the server closes the TCP connection within the time-out (what it sends is dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string in_;
};

// A client frame's header (masked, with a zero mask key, so the payload goes as it is).
std::string FrameHeader(bool fin, int opcode, uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xffff) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xff));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  h.append(4, '\0');
  return h;
}

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(WsServerTest, NoticesReachTheNovelsClients) {
  Start();
  WsClient a, b, none;
  ASSERT_EQ(connect(a, port_, "/api/ws?novel_id=novel-a"), 101);
  ASSERT_EQ(connect(b, port_, "/api/ws?novel_id=novel-b"), 101);
  ASSERT_EQ(connect(none, port_, "/api/ws"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 3; }));

  hub_->NotifyImportProgress("novel-a", 10, 1, 10, "m");
  EXPECT_EQ(a.Read(), R"({"type":"import_progress","novel_id":"novel-a","payload":)"
                      R"({"done_count":1,"message":"m","progress":10,"total_count":10}})");
  hub_->BroadcastToNovel("", ws::Message{"hello", "", nullptr});
  EXPECT_EQ(none.Read(), R"({"type":"hello"})");
  EXPECT_EQ(b.Read(300ms), std::nullopt);
  EXPECT_FALSE(b.Closed());
}

TEST_F(WsServerTest, IncomingMessagesAreLimitedTo512Bytes) {
  Start();
  WsClient c;
  ASSERT_EQ(connect(c, port_, "/api/ws?novel_id=n"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 1; }));
  ASSERT_TRUE(c.Send(std::string(512, 'x')));  // read and thrown away
  hub_->BroadcastToNovel("n", ws::Message{"still_here", "n", nullptr});
  EXPECT_EQ(c.Read(), R"({"type":"still_here","novel_id":"n"})");

  c.Send(std::string(513, 'x'));
  EXPECT_TRUE(c.WaitClosed(60s));
  EXPECT_TRUE(eventually([&] { return hub_->ClientCount() == 0; }));
}

TEST_F(WsServerTest, FramesOverTheLimitCloseTheConnectionFromTheirHeader) {
  Start();
  struct Case {
    const char* name;
    std::string bytes;  // what the client sends: whole frames, or a header alone
    int close_code;     // the server's close frame, answering the header alone; 0: the connection stays
  };
  const std::string half(256, 'h');
  const Case cases[] = {
      {"a 512-byte message", FrameHeader(true, 1, 512) + std::string(512, 'x'), 0},
      {"a message in two frames of 256 bytes",
       FrameHeader(false, 1, 256) + half + FrameHeader(true, 0, 256) + half, 0},
      {"a ping between the frames of a message",
       FrameHeader(false, 1, 256) + half + FrameHeader(true, 9, 4) + "ping" + FrameHeader(true, 0, 256) +
           half,
       0},
      {"513 bytes announced", FrameHeader(true, 1, 513), 1009},
      {"300 MB announced", FrameHeader(true, 2, 300ull << 20), 1009},
      {"a continuation that takes the message past 512 bytes",
       FrameHeader(false, 1, 300) + std::string(300, 'x') + FrameHeader(true, 0, 300), 1009},
      {"2^63 bytes announced", FrameHeader(true, 1, 1ull << 63), 1009},
      // A control frame may carry 125 bytes at most.
      {"a ping announcing 100 MB", FrameHeader(true, 9, 100ull << 20), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 0; }));  // the case before has gone
    RawWs ws;
    ASSERT_TRUE(ws.Open(port_, "/api/ws?novel_id=n"));
    ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 1; }));
    const long before = ResidentKiB();
    ws.Send(c.bytes);
    if (c.close_code != 0) {
      auto frame = ws.ReadFrame(5s);
      EXPECT_TRUE(frame.has_value());
      if (frame) {
        EXPECT_EQ(frame->first, 8);
        ASSERT_GE(frame->second.size(), 2u);
        EXPECT_EQ((static_cast<unsigned char>(frame->second[0]) << 8) |
                      static_cast<unsigned char>(frame->second[1]),
                  c.close_code);
      }
    } else {
      hub_->BroadcastToNovel("n", ws::Message{"still_here", "n", nullptr});
      auto frame = ws.ReadFrame(5s);
      while (frame && frame->first == 10) frame = ws.ReadFrame(5s);  // the pong of a ping sent
      EXPECT_EQ(frame.value_or(std::pair<int, std::string>{}).second,
                R"({"type":"still_here","novel_id":"n"})");
    }
    // Memory grows with the bytes that arrived, not with the lengths announced.
    EXPECT_LT(ResidentKiB() - before, 16 * 1024) << "KiB before: " << before;
  }
}

TEST_F(WsServerTest, ClientThatStopsReadingIsDropped) {
  ws::HubOptions opts;
  opts.write_wait = 1s;
  Start(opts);
  WsClient slow, fast;
  ASSERT_EQ(connect(slow, port_, "/api/ws?novel_id=n"), 101);
  ASSERT_EQ(connect(fast, port_, "/api/ws?novel_id=other"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 2; }));

  // Big notices fill the socket buffers, then the client's queue.
  ws::Message big{"big", "n", util::json::Value{{"blob", std::string(256 * 1024, 'b')}}};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 600 && hub_->ClientCount() == 2; ++i) hub_->BroadcastToNovel("n", big);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(eventually([&] { return hub_->ClientCount() == 1; }));

  // The other novel's client is unaffected.
  hub_->BroadcastToNovel("other", ws::Message{"ok", "other", nullptr});
  EXPECT_EQ(fast.Read(), R"({"type":"ok","novel_id":"other"})");
}

TEST_F(WsServerTest, ClientsThatAnswerPingsStay) {
  ws::HubOptions opts;
  opts.ping_period = 50ms;
  opts.pong_wait = 1s;
  Start(opts);
  WsClient reader, idle;
  ASSERT_EQ(connect(reader, port_, "/api/ws?novel_id=n"), 101);
  ASSERT_EQ(connect(idle, port_, "/api/ws?novel_id=n"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 2; }));
  // Reading answers the pings; the idle client answers none and is let go.
  EXPECT_EQ(reader.Read(2500ms), std::nullopt);
  EXPECT_FALSE(reader.Closed());
  EXPECT_TRUE(eventually([&] { return hub_->ClientCount() == 1; }));
  hub_->BroadcastToNovel("n", ws::Message{"alive", "n", nullptr});
  EXPECT_EQ(reader.Read(), R"({"type":"alive","novel_id":"n"})");
  EXPECT_TRUE(idle.WaitClosed(60s));
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A client that closes or breaks the protocol gets the close code, and then the end of the TCP
// connection, also when it never closes its side.
TEST_F(WsServerTest, ClosesForBadFramesEndTheConnection) {
  Start();
  struct Case {
    const char* name;
    std::string frame;
    int code;
  } cases[] = {
      {"text that is not UTF-8", FrameHeader(true, 1, 2) + "\xc3\x28", 1007},
      {"a close of one byte", FrameHeader(true, 8, 1) + "\x03", 1002},
      {"a close the client never follows up", FrameHeader(true, 8, 2) + "\x03\xe8", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWs ws;
    ASSERT_TRUE(ws.Open(port_, "/api/ws?novel_id=n"));
    ws.Send(c.frame);
    auto frame = ws.ReadFrame(testing_support::kWaitLimit);
    while (frame && frame->first != 8) frame = ws.ReadFrame(testing_support::kWaitLimit);
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->second.size(), 2u);
    EXPECT_EQ(
        (static_cast<unsigned char>(frame->second[0]) << 8) | static_cast<unsigned char>(frame->second[1]),
        c.code);
    // The client does not close: the server does, a few seconds later.
    EXPECT_TRUE(ws.ClosedWithin(testing_support::kWaitLimit));
  }
}

// Pings whose pongs are never read hold no more than the latest pong, and the client that takes
// none is ended.
TEST_F(WsServerTest, UnreadPongsDoNotPileUp) {
  Start();
  RawWs ws;
  ASSERT_TRUE(ws.Open(port_, "/api/ws?novel_id=n"));
  std::string pings;
  const std::string ping = FrameHeader(true, 9, 125) + std::string(125, 'p');
  for (int i = 0; i < 2000; ++i) pings += ping;  // 262 KB a write
  const size_t before = ResidentBytes();
  for (int i = 0; i < 160; ++i) ws.Send(pings);  // 42 MB of pings, none of their pongs read
  std::this_thread::sleep_for(500ms);
  const size_t after = ResidentBytes();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps what is freed for a while (and its shadow with it): the resident
  // size says nothing there.
  (void)before;
  (void)after;
#else
  EXPECT_LT(after, before + 24 * 1024 * 1024) << "resident before " << before << ", after " << after;
#endif
  // Still reading nothing: the pong that waits for the client ends the connection after ten seconds,
  // and its close two seconds later.
  std::this_thread::sleep_for(13s);
  EXPECT_TRUE(ws.ClosedWithin(testing_support::kWaitLimit));
}

TEST_F(WsServerTest, UpgradeRefusals) {
  Start();
  struct Case {
    std::string origin;
    std::string host;  // empty: the address the client dialled
    int status;
  };
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"", "", 101},
      {"null", "", 403},
      {"http://127.0.0.1:" + port, "", 101},
      {"http://localhost:5173", "", 101},
      {"app://quillory", "", 403},
      {"https://evil.example", "", 403},
      {"http://192.168.1.7:18080", "", 403},
      // A loopback Host does not let a foreign page in.
      {"https://evil.example", "localhost:" + port, 403},
      {"https://evil.example", "127.0.0.1", 403},
  };
  for (const auto& tc : cases) {
    WsClient c;
    WsConnectOptions opts;
    opts.origin = tc.origin;
    opts.host_header = tc.host;
    EXPECT_EQ(connect(c, port_, "/api/ws?novel_id=n", opts), tc.status) << tc.origin << " " << tc.host;
  }
}

}  // namespace
