// The hub over fake connections: who receives which notice, slow clients,
// the pong deadline and leaving.
#include "ws/hub.h"

#include "hub_server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A connection that records what the hub writes. A write can be held up (a
// client that stops reading) and then waits at most its time-out, as the
// server's connections do.
class FakeConn : public http::WebSocket {
 public:
  explicit FakeConn(http::WebSocketHandlers h, bool answer_pings = false)
      : handlers_(std::move(h)), answer_pings_(answer_pings) {}

  bool SendText(std::string_view text) override { return SendTextWait(text, std::chrono::milliseconds(0)); }
  bool SendTextWait(std::string_view text, std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    if (closed_) return false;
    ++attempts_;
    cv_.notify_all();
    if (held_) {
      bool released = timeout.count() == 0 ? (cv_.wait(l, [&] { return !held_ || closed_; }), true)
                                           : cv_.wait_for(l, timeout, [&] { return !held_ || closed_; });
      if (!released || closed_) {
        l.unlock();
        Close();
        return false;
      }
    }
    texts_.emplace_back(text);
    cv_.notify_all();
    return true;
  }
  bool SendPing(std::string_view) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      ++pings_;
      ping_times_.push_back(std::chrono::steady_clock::now());
    }
    if (answer_pings_) handlers_.on_pong("");
    return true;
  }
  void Close(int = 1000, std::string_view = {}) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      closed_at_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
    handlers_.on_close();
  }
  // What the peer does.
  void PeerSends(std::string_view text) { handlers_.on_text(text); }
  void PeerCloses() { Close(); }
  void Hold(bool held) {
    std::lock_guard l(mu_);
    held_ = held;
    cv_.notify_all();
  }

  bool WaitTexts(size_t n, std::chrono::milliseconds within = 60s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return texts_.size() >= n; });
  }
  bool WaitAttempts(int n, std::chrono::milliseconds within = 60s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return attempts_ >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds within = 60s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return closed_; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard l(mu_);
    return texts_;
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  int Pings() {
    std::lock_guard l(mu_);
    return pings_;
  }
  std::vector<std::chrono::steady_clock::time_point> PingTimes() {
    std::lock_guard l(mu_);
    return ping_times_;
  }
  std::optional<std::chrono::steady_clock::time_point> ClosedAt() {
    std::lock_guard l(mu_);
    return closed_at_;
  }
  size_t MaxMessageBytes() const { return handlers_.max_message_bytes; }

 private:
  http::WebSocketHandlers handlers_;
  bool answer_pings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  bool closed_ = false;
  bool held_ = false;
  int pings_ = 0;
  std::vector<std::chrono::steady_clock::time_point> ping_times_;
  std::optional<std::chrono::steady_clock::time_point> closed_at_;
  int attempts_ = 0;
};

std::shared_ptr<FakeConn> connect(ws::Hub& hub, const std::string& novel_id, bool answer_pings = false) {
  std::shared_ptr<FakeConn> conn;
  bool ok = hub.Connect(novel_id, [&](http::WebSocketHandlers h) {
    conn = std::make_shared<FakeConn>(std::move(h), answer_pings);
    return conn;
  });
  EXPECT_TRUE(ok);
  return conn;
}

using ws_testing::eventually;

TEST(HubTest, NoticesReachOnlyTheNovelsClients) {
  ws::Hub hub;
  auto a1 = connect(hub, "novel-a");
  auto a2 = connect(hub, "novel-a");
  auto b = connect(hub, "novel-b");
  auto none = connect(hub, "");
  ASSERT_EQ(hub.ClientCount(), 4u);

  hub.NotifyRefreshAssets("novel-a", "chapter done");
  hub.BroadcastToNovel("", ws::Message{"ping_all", "", nullptr});

  const std::string for_a =
      R"({"type":"refresh_assets","novel_id":"novel-a","payload":{"reason":"chapter done"}})";
  ASSERT_TRUE(a1->WaitTexts(1));
  ASSERT_TRUE(a2->WaitTexts(1));
  ASSERT_TRUE(none->WaitTexts(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a1->Texts(), std::vector<std::string>{for_a});
  EXPECT_EQ(a2->Texts(), std::vector<std::string>{for_a});
  EXPECT_TRUE(b->Texts().empty());
  // The empty novel id reaches exactly the clients that gave none.
  EXPECT_EQ(none->Texts(), std::vector<std::string>{R"({"type":"ping_all"})"});
}

TEST(HubTest, NoticePayloads) {
  ws::Hub hub;
  auto c = connect(hub, "n1");
  hub.NotifyRefreshAssets("n1", "a<b");
  hub.NotifyChapterAssetsDone("n1", std::vector<std::string>{"x", "y"});
  hub.NotifyChapterAssetsDone("n1", std::nullopt);
  hub.NotifyImportProgress("n1", 50, 3, 6, "正在导入");
  hub.NotifyImportComplete("n1", false, 0, "bad file");
  hub.NotifyAssetQueueUpdate("n1", 0, "");
  ASSERT_TRUE(c->WaitTexts(6));
  std::vector<std::string> want = {
      R"({"type":"refresh_assets","novel_id":"n1","payload":{"reason":"a\u003cb"}})",
      R"({"type":"chapter_assets_done","novel_id":"n1","payload":{"new_asset_ids":["x","y"]}})",
      R"({"type":"chapter_assets_done","novel_id":"n1","payload":{"new_asset_ids":null}})",
      R"({"type":"import_progress","novel_id":"n1","payload":{"done_count":3,"message":"正在导入","progress":50,"total_count":6}})",
      R"({"type":"import_complete","novel_id":"n1","payload":{"chapter_count":0,"error":"bad file","success":false}})",
      R"({"type":"asset_queue_update","novel_id":"n1","payload":{"current_chapter_title":"","queue_length":0}})",
  };
  EXPECT_EQ(c->Texts(), want);
}

TEST(HubTest, LogLines) {
  testing::internal::CaptureStderr();
  {
    ws::Hub hub;
    auto c = connect(hub, "n-log");
    hub.BroadcastToNovel("nobody", ws::Message{"t1", "nobody", nullptr});
    hub.NotifyRefreshAssets("n-log", "why");
    hub.NotifyChapterAssetsDone("n-log", std::vector<std::string>{"a", "b", "c"});
    c->PeerCloses();
    ASSERT_TRUE(eventually([&] { return hub.ClientCount() == 0; }));
  }
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {
           "[WS] 客户端已连接，当前连接数: 1\n",
           "[WS] 广播消息 type=t1 novelID=nobody 发送给0个客户端\n",
           "[WS] 广播消息 type=refresh_assets novelID=n-log 发送给1个客户端\n",
           "[WS] 已通知前端刷新资产 novelID=n-log reason=why\n",
           "[WS] 已通知前端章节资产分析完成 novelID=n-log 新资产数=3\n",
           "[WS] 客户端已断开，当前连接数: 0\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " not in:\n" << err;
  }
}

TEST(HubTest, ClientThatStopsReadingIsDroppedWithoutHoldingUpSenders) {
  ws::HubOptions opts;
  opts.send_queue = 4;
  ws::Hub hub(opts);
  auto slow = connect(hub, "n");
  auto fast = connect(hub, "n");
  slow->Hold(true);

  // The slow writer holds one message in its write; four wait in its queue;
  // the next one overflows it. The fast client takes each one as it comes.
  hub.BroadcastToNovel("n", ws::Message{"m0", "n", nullptr});
  ASSERT_TRUE(slow->WaitAttempts(1));
  ASSERT_TRUE(fast->WaitTexts(1));
  for (int i = 1; i <= 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    hub.BroadcastToNovel("n", ws::Message{"m" + std::to_string(i), "n", nullptr});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the sender never waits on a client
    ASSERT_TRUE(fast->WaitTexts(i + 1));
  }

  ASSERT_TRUE(eventually([&] { return hub.ClientCount() == 1; }));
  EXPECT_FALSE(slow->Closed());  // still in its write
  slow->Hold(false);
  EXPECT_TRUE(slow->WaitClosed());
  // It got what its queue held before it was dropped, and nothing after.
  EXPECT_EQ(slow->Texts().size(), 5u);

  hub.BroadcastToNovel("n", ws::Message{"after", "n", nullptr});
  ASSERT_TRUE(fast->WaitTexts(8));
  EXPECT_EQ(slow->Texts().size(), 5u);
}

TEST(HubTest, WriteTimeoutEndsTheConnection) {
  ws::HubOptions opts;
  opts.write_wait = 100ms;
  ws::Hub hub(opts);
  auto c = connect(hub, "n");
  c->Hold(true);
  hub.BroadcastToNovel("n", ws::Message{"m", "n", nullptr});
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(eventually([&] { return hub.ClientCount() == 0; }));
}

// The deadline is the thing tested, so its bound must hold however late the hub's loop runs: a
// busy machine only delays the hub's ticks, and a late tick may drop a client that answered every
// ping, but never before a whole pong wait has passed without a pong. That is what each case
// checks against the times of the pings (each answered at once when the client answers).
TEST(HubTest, PongDeadline) {
  struct Case {
    const char* name;
    bool answers_pings;
    bool keeps_sending;
    bool stays;
  };
  const Case cases[] = {
      {"answers every ping", true, false, true},
      {"silent", false, false, false},
      {"sends messages but answers no ping", false, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ws::HubOptions opts;
    opts.ping_period = 40ms;
    opts.pong_wait = 1s;
    ws::Hub hub(opts);
    const auto connected = std::chrono::steady_clock::now();
    auto c = connect(hub, "n", tc.answers_pings);
    // One that stays is watched over several pong waits; one that goes, until it is dropped.
    auto end = connected + (tc.stays ? 3 * opts.pong_wait : 60s);
    while (std::chrono::steady_clock::now() < end && (tc.stays || !c->Closed())) {
      if (tc.keeps_sending) c->PeerSends("hello");
      std::this_thread::sleep_for(20ms);
    }
    const auto closed = c->ClosedAt();
    if (tc.stays) {
      // Dropped only after a whole pong wait without a pong (a tick the machine held back).
      if (closed) {
        ASSERT_FALSE(c->PingTimes().empty());
        EXPECT_GE(*closed - c->PingTimes().back(), opts.pong_wait) << "dropped while it answered";
      }
    } else {
      ASSERT_TRUE(closed.has_value());
      EXPECT_GE(*closed - connected, opts.pong_wait) << "dropped before its pong wait";
    }
    EXPECT_TRUE(eventually([&] { return hub.ClientCount() == (c->Closed() ? 0u : 1u); }));
    EXPECT_GE(c->Pings(), 2);
  }
}

TEST(HubTest, PeerCloseLeavesTheSetAndLaterNoticesGoNowhere) {
  ws::Hub hub;
  auto c = connect(hub, "n");
  EXPECT_EQ(c->MaxMessageBytes(), 512u);
  c->PeerCloses();
  ASSERT_TRUE(eventually([&] { return hub.ClientCount() == 0; }));
  hub.BroadcastToNovel("n", ws::Message{"m", "n", nullptr});
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c->Texts().empty());
}

TEST(HubTest, FailedUpgradeRegistersNothing) {
  ws::Hub hub;
  EXPECT_FALSE(hub.Connect("n", [](http::WebSocketHandlers) { return std::shared_ptr<http::WebSocket>(); }));
  EXPECT_EQ(hub.ClientCount(), 0u);
}

TEST(HubTest, PlacesAreTakenByOpenConnectionsAndGivenBack) {
  ws::HubOptions opts;
  opts.max_clients = 1;
  ws::Hub hub(opts);
  int upgrades = 0;
  std::shared_ptr<FakeConn> conn;
  auto upgrade = [&](bool fails) {
    return [&, fails](http::WebSocketHandlers h) -> std::shared_ptr<http::WebSocket> {
      ++upgrades;
      if (fails) return nullptr;
      conn = std::make_shared<FakeConn>(std::move(h));
      return conn;
    };
  };
  using R = ws::Hub::ConnectResult;

  // A failed upgrade gives its place back.
  EXPECT_EQ(hub.TryConnect("n", upgrade(true)), R::kUpgradeFailed);
  EXPECT_EQ(hub.OpenConnections(), 0u);
  ASSERT_EQ(hub.TryConnect("n", upgrade(false)), R::kConnected);
  auto first = conn;
  // No place: refused before any upgrade.
  EXPECT_EQ(hub.TryConnect("n", upgrade(false)), R::kFull);
  EXPECT_EQ(upgrades, 2);
  // The connection's end frees the place.
  first->PeerCloses();
  EXPECT_EQ(hub.OpenConnections(), 0u);
  EXPECT_EQ(hub.TryConnect("n", upgrade(false)), R::kConnected);
  EXPECT_EQ(hub.ClientCount(), 1u);
}

}  // namespace
