// The hub behind the real server, talked to by a real websocket client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/server.h"
#include "hub_server_fixture.h"
#include "support/ws_client.h"
#include "ws/hub.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WsClient;
using testing_support::WsConnectOptions;

using ws_testing::eventually;

class WsServerTest : public ws_testing::HubServerTest {
 protected:};

// Connects and gives the HTTP status of the answer to the upgrade (101 when upgraded).
int connect(WsClient& c, uint16_t port, const std::string& target, WsConnectOptions opts = {}) {
  if (c.Connect("127.0.0.1", port, target, opts)) return 101;
  return c.RefusedStatus();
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
