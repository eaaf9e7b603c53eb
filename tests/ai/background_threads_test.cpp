// The owners of the engine's background threads: a runtime that goes with one of its own tasks,
// and the services' Stop() ending the chapter-asset workers and the semantic indexes' workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ai/background/asset_queue.h"
#include "ai/base/runtime.h"
#include "ai/services.h"
#include "ai/vector_store_support.h"
#include "ai/vectorstore/manager.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Set when the thread that touched it has ended.
std::atomic<bool> g_task_thread_ended{false};
struct ThreadEndMark {
  ~ThreadEndMark() { g_task_thread_ended.store(true); }
};
thread_local ThreadEndMark t_end_mark;

TEST(RuntimeOwnershipTest, ARuntimeThatGoesWithItsOwnTaskLeavesTheThreadToBeJoined) {
  auto rt = std::make_shared<ai::Runtime>();
  std::atomic<bool> go{false};
  ASSERT_TRUE(rt->Spawn([keep = rt, &go] {
    (void)&t_end_mark;
    while (!go.load()) std::this_thread::sleep_for(1ms);
  }));
  rt.reset();  // the task holds the last reference now; it drops it on its own thread
  go.store(true);
  size_t joined = 0;
  testing_support::Eventually([&] {
    joined += ai::Runtime::JoinOrphans();
    return joined != 0;
  });
  EXPECT_EQ(joined, 1u);
  EXPECT_TRUE(g_task_thread_ended.load());
}

// Records what the background work started and ended.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> started, ended;
  void Start(const std::string& what) {
    std::lock_guard l(mu);
    started.insert(what);
    cv.notify_all();
  }
  void End(const std::string& what) {
    std::lock_guard l(mu);
    ended.insert(what);
  }
  bool WaitStarted(const std::set<std::string>& want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] {
      for (const auto& w : want)
        if (!started.count(w)) return false;
      return true;
    });
  }
};

// Waits until the context is done; false when it never was.
bool WaitDone(const ai::CallContext& ctx) {
  return testing_support::Eventually([&] { return ctx.Done(); });
}

class ServicesStopTest : public vs_test::IndexFixture {};

TEST_F(ServicesStopTest, StopEndsAndJoinsTheAssetWorkersAndTheIndexWorkers) {
  auto log = std::make_shared<Log>();
  ai::vectorstore::StoreOptions opts;
  opts.embedder_factory = vs_test::FakeFactory(embed_);
  ai::vectorstore::Manager vectors(&fs(), opts);  // outlives the services, as the process's does
  // A chapter-asset task runs until the engine shuts down, as the pipeline's model calls do.
  ai::Services svc(&fs(), nullptr, ai::kBuiltinDefaultModelEndpoint, [log, &svc](const ai::AssetUpdateTask& t) {
    log->Start(t.NovelID + "/" + t.Title);
    if (WaitDone(svc.GetRuntime()->Context())) log->End(t.NovelID + "/" + t.Title);
  });
  ai::AssetQueue* q = svc.ChapterAssetQueue();
  ASSERT_NE(q, nullptr);
  for (const auto& [novel, title] : {std::pair{"A", "1"}, {"A", "2"}, {"B", "1"}}) {
    ai::AssetUpdateTask t;
    t.NovelID = novel;
    t.Title = title;
    q->Enqueue(t);
  }

  svc.AttachVectorStores(&vectors);
  auto vs = vectors.GetVectorStore(novel_);
  ASSERT_TRUE(vs) << vs.error().message;
  ASSERT_TRUE((*vs)->RunIndexing([log](const ai::CallContext& ctx) {
    log->Start("index");
    if (WaitDone(ctx)) log->End("index");
  }));
  ASSERT_TRUE(log->WaitStarted({"A/1", "B/1", "index"}));

  svc.Stop();
  {
    std::lock_guard l(log->mu);
    // Both novels' running tasks and the indexing ended through the shutdown and were waited for.
    EXPECT_EQ(log->ended, (std::set<std::string>{"A/1", "B/1", "index"}));
    EXPECT_EQ(log->started.count("A/2"), 0u);  // the waiting task was dropped
  }
  EXPECT_EQ(q->QueueStatus("A").queue_length, 0);
  q->Enqueue(ai::AssetUpdateTask{"A", "", "3", 3, ""});
  EXPECT_EQ(q->QueueStatus("A").queue_length, 0);
  EXPECT_FALSE((*vs)->RunIndexing([](const ai::CallContext&) {}));
}

TEST_F(ServicesStopTest, IndexesAttachedAfterStopAreStoppedAtOnce) {
  ai::vectorstore::StoreOptions opts;
  opts.embedder_factory = vs_test::FakeFactory(embed_);
  ai::vectorstore::Manager vectors(&fs(), opts);
  ai::Services svc(&fs());
  svc.Stop();
  svc.AttachVectorStores(&vectors);
  EXPECT_FALSE(vectors.GetVectorStore(novel_));
}

}  // namespace
