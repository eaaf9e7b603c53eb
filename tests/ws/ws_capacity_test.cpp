// The hub behind the real server under load: the cap on open connections, no
// thread per client, the deadlines of silent and stalled clients, and slow
// clients that are dropped while the others get every notice in order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "http/server.h"
#include "hub_server_fixture.h"
#include "support/ws_client.h"
#include "util/json.h"
#include "ws/hub.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WsClient;

using ws_testing::eventually;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class HubLoadTest : public ws_testing::HubServerTest {
 protected:
  // The HTTP status of the answer to the upgrade (101 when upgraded).
  int Connect(WsClient& c, const std::string& novel_id) {
    if (c.Connect("127.0.0.1", port_, "/api/ws?novel_id=" + novel_id)) return 101;
    return c.RefusedStatus();
  }
};

TEST_F(HubLoadTest, ServesUpTo256ClientsWithoutAThreadEachAndRefusesTheRest) {
  Start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<WsClient>());

  for (int i = 0; i < 10; ++i) ASSERT_EQ(Connect(*clients[i], "n"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 10; }));
  const size_t threads_before = ThreadCount();

  int served = 10;
  int refused = 0;
  for (int i = 10; i < 300; ++i) {
    int status = Connect(*clients[i], "n");
    if (status == 101) {
      ++served;
    } else {
      EXPECT_EQ(status, 503) << "client " << i;
      EXPECT_EQ(clients[i]->RefusedBody(), R"({"code":-1,"message":"连接数已达上限"})");
      ++refused;
    }
  }
  EXPECT_EQ(served, 256);
  EXPECT_EQ(refused, 44);
  EXPECT_EQ(hub_->ClientCount(), 256u);
  // The request workers come and go; the connections themselves add no thread.
  EXPECT_LE(ThreadCount(), threads_before + 8);

  hub_->BroadcastToNovel("n", ws::Message{"hello", "n", nullptr});
  EXPECT_EQ(clients[0]->Read(), R"({"type":"hello","novel_id":"n"})");
  EXPECT_EQ(clients[255]->Read(), R"({"type":"hello","novel_id":"n"})");

  // A client that leaves gives its place to the next one.
  clients[0]->Close();
  ASSERT_TRUE(eventually([&] { return hub_->OpenConnections() == 255; }));
  WsClient late;
  EXPECT_EQ(Connect(late, "n"), 101);
  WsClient one_too_many;
  EXPECT_EQ(Connect(one_too_many, "n"), 503);
}

TEST_F(HubLoadTest, DeadlinesEndSilentAndStalledClients) {
  struct Case {
    const char* name;
    ws::HubOptions opts;
    bool big_notices;  // fill the stalled client's socket so that a write hangs
  };
  auto timings = [](std::chrono::milliseconds ping, std::chrono::milliseconds pong, std::chrono::milliseconds write) {
    ws::HubOptions o;
    o.ping_period = ping;
    o.pong_wait = pong;
    o.write_wait = write;
    o.send_queue = 100'000;  // never the reason here
    return o;
  };
  const Case cases[] = {
      {"answers no ping", timings(50ms, 300ms, 10s), false},
      {"stops reading while a write hangs", timings(10s, 10s, 300ms), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start(tc.opts);
    WsClient silent, reader;
    ASSERT_EQ(Connect(silent, "n"), 101);
    ASSERT_EQ(Connect(reader, "other"), 101);
    ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 2; }));

    if (tc.big_notices) {
      ws::Message big{"big", "n", util::json::Value{{"blob", std::string(1 << 20, 'b')}}};
      for (int i = 0; i < 64 && hub_->ClientCount() == 2; ++i) hub_->BroadcastToNovel("n", big);
    }
    // The reader keeps reading (and so answers the pings) and stays.
    auto start = std::chrono::steady_clock::now();
    // Within 9 s: well before the case's other deadlines (10 s) would end it.
    while (hub_->ClientCount() == 2 && std::chrono::steady_clock::now() - start < 9s) {
      EXPECT_EQ(reader.Read(20ms), std::nullopt);
    }
    EXPECT_EQ(hub_->ClientCount(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_TRUE(eventually([&] { return hub_->OpenConnections() == 1; }));
    hub_->BroadcastToNovel("other", ws::Message{"alive", "other", nullptr});
    EXPECT_EQ(reader.Read(), R"({"type":"alive","novel_id":"other"})");
    TearDown();
  }
}

TEST_F(HubLoadTest, FullQueueDropsOnlyThatClientAndTheOthersGetEveryNoticeInOrder) {
  ws::HubOptions opts;
  opts.send_queue = 8;
  Start(opts);
  WsClient slow, fast1, fast2;
  ASSERT_EQ(Connect(slow, "n"), 101);
  ASSERT_EQ(Connect(fast1, "n"), 101);
  ASSERT_EQ(Connect(fast2, "n"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 3; }));

  // Notices of 64 KiB in steps of four, each step read by the fast clients: the
  // slow one's socket fills, then its queue, and it is dropped.
  const std::string blob(64 * 1024, 'x');
  auto notice = [&](int i) {
    return ws::Message{"n" + std::to_string(i), "n", util::json::Value{{"blob", blob}}};
  };
  auto expected = [&](int i) { return util::json::Dump(notice(i).ToJSON()); };
  int sent = 0;
  int after_drop = 0;
  while (after_drop < 40 && sent < 4000) {
    for (int k = 0; k < 4; ++k) hub_->BroadcastToNovel("n", notice(sent++));
    for (WsClient* c : {&fast1, &fast2}) {
      for (int k = sent - 4; k < sent; ++k) {
        auto got = c->Read();
        ASSERT_TRUE(got.has_value()) << "notice " << k;
        ASSERT_EQ(*got, expected(k));
      }
    }
    if (hub_->ClientCount() == 2) after_drop += 4;
  }
  EXPECT_EQ(hub_->ClientCount(), 2u);
  EXPECT_FALSE(fast1.Closed());
  EXPECT_FALSE(fast2.Closed());
}

TEST_F(HubLoadTest, BurstOfNoticesArrivesInOrder) {
  Start();
  WsClient c;
  ASSERT_EQ(Connect(c, "n"), 101);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 1; }));
  for (int i = 0; i < 200; ++i) hub_->BroadcastToNovel("n", ws::Message{std::to_string(i), "n", nullptr});
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(c.Read(), R"({"type":")" + std::to_string(i) + R"(","novel_id":"n"})");
  }
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

}  // namespace
