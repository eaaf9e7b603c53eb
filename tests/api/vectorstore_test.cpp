// The semantic-index routes with semantic search switched off and on, and the re-indexing that a
// chapter save files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ai/vectorstore/manager.h"
#include "editing_fixture.h"
#include "filestore/providers.h"
#include "util/id.h"
#include "api/app.h"
#include "support/test_app.h"

namespace {

using editing_test::EditingAPITest;

// Keeps a copy of the stored generation config before each test and writes it back afterwards, so
// a test can flip the search switch at will without a later reader of the same store finding it
// changed. Tests act through the HTTP routes and look behind them through VS, which hands out the
// app's own index store.
class VectorStoreAPITest : public EditingAPITest {
 protected:
  void SetUp() override { saved_ = filestore::GetGenerationConfig(Store()); }
  void TearDown() override { ASSERT_TRUE(filestore::SetGenerationConfig(Store(), saved_)); }
  // Reads the whole config, changes the one field and writes it all back, so the other settings
  // survive. A failed write is a fatal failure, but it leaves only this helper: the calling test
  // goes on.
  void SetSemantic(bool on) {
    auto g = filestore::GetGenerationConfig(Store());
    g.enableSemanticSearch = on;
    ASSERT_TRUE(filestore::SetGenerationConfig(Store(), g));
  }
  // Asks the app's own manager, so chunks a test puts in here are what the routes then count. On
  // failure it records the error and returns null instead of stopping the test, so callers assert
  // the pointer before using it.
  std::shared_ptr<ai::vectorstore::VectorStore> VS(const std::string& novel) {
    auto vs = testing_support::StartTestApp().app->Vectors().GetVectorStore(novel);
    EXPECT_TRUE(vs) << (vs ? "" : vs.error().message);
    return vs ? *vs : nullptr;
  }
  // The ID joins chapter and number: ("c1", 1) gives "c1-1". Each pair must therefore differ
  // within one novel. Content and vector are fixed, as the tests only count chunks.
  static ai::vectorstore::VectorChunk Chunk(const std::string& novel, const std::string& chapter, int64_t n) {
    ai::vectorstore::VectorChunk c;
    c.ID = chapter + "-" + std::to_string(n);
    c.NovelID = novel;
    c.ChapterID = chapter;
    c.ChunkIndex = n;
    c.Content = "x";
    c.Vector = {1, 0};
    c.CreatedAt = c.UpdatedAt = util::Time::Now();
    return c;
  }

  filestore::GenerationConfig saved_;
};

TEST_F(VectorStoreAPITest, SwitchedOff) {
  SetSemantic(false);
  const std::string novel = NewNovel();
  const std::string chapter = NewChapter(novel, R"({"title":"一","content":"正文"})")["id"].get<std::string>();
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  };
  // Replies are compared as whole texts, so key order and extra fields count. With the search off,
  // indexing one chapter is a harmless 200 with a message, while indexing the novel and both
  // deletions are refused with 400.
  const Case cases[] = {
      {"GET", "/api/vectorstore/status/" + novel, 200, R"({"code":0,"data":{"chunk_count":0,"enabled":false,"indexed":false}})"},
      {"POST", "/api/vectorstore/index/" + novel + "/chapter/" + chapter, 200, R"({"code":0,"message":"语义搜索未启用"})"},
      {"POST", "/api/vectorstore/index/" + novel, 400, R"({"code":-1,"message":"索引不存在"})"},
      {"DELETE", "/api/vectorstore/index/" + novel, 400, R"({"code":-1,"message":"索引不存在"})"},
      {"DELETE", "/api/vectorstore/index/" + novel + "/chapter/" + chapter, 400, R"({"code":-1,"message":"索引不存在"})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }

  // A save while the search is off files nothing: the store made afterwards has no job.
  auto r = Call("PUT", "/api/novels/" + novel + "/chapters/" + chapter, R"({"content":"新的正文"})");
  ASSERT_EQ(r.status, 200) << r.body;
  SetSemantic(true);
  auto vs = VS(novel);
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->Queue().Pending(), 0u);
}

// Chunks go straight into the index instead of through an indexing run, so the counts are known
// beforehand: three written, one left once c1 is deleted, zero once the whole index is.
TEST_F(VectorStoreAPITest, StatusAndDeletionsWhenOn) {
  SetSemantic(true);
  const std::string novel = NewNovel();
  auto r = Call("GET", "/api/vectorstore/status/" + novel);
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_count":0,"enabled":true,"indexed":false}})");
  // An id that names no novel is no error here; it gets the same answer as a novel without an
  // index.
  r = Call("GET", "/api/vectorstore/status/no-such-novel");
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_count":0,"enabled":true,"indexed":false}})");

  auto vs = VS(novel);
  ASSERT_TRUE(vs);
  ASSERT_TRUE(vs->Index().UpsertChunks({Chunk(novel, "c1", 0), Chunk(novel, "c1", 1), Chunk(novel, "c2", 0)}));
  // The 3 equals the number of chunks written above, so both agree with the chunk_count expected
  // below. Keep them in step when changing either.
  ASSERT_TRUE(vs->Index().UpdateMetadata({novel, util::Time::Now(), 3, "1.0"}));
  r = Call("GET", "/api/vectorstore/status/" + novel);
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_count":3,"enabled":true,"indexed":true}})");

  r = Call("DELETE", "/api/vectorstore/index/" + novel + "/chapter/c1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"message":"章节索引已删除"})");
  // Three chunks less the two of c1 leave one. A count that fails reads as -1, which cannot pass
  // for a real number.
  EXPECT_EQ(vs->Index().GetNovelChunkCount(novel).value_or(-1), 1);
  // An id with quotes and SQL in it is only ever a value.
  r = Call("DELETE", "/api/vectorstore/index/" + novel + "/chapter/x'%20OR%20'1'='1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(vs->Index().GetNovelChunkCount(novel).value_or(-1), 1);

  r = Call("DELETE", "/api/vectorstore/index/" + novel);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"message":"索引已删除"})");
  r = Call("GET", "/api/vectorstore/status/" + novel);
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_count":0,"enabled":true,"indexed":false}})");

  // With the switch off again the status reads nothing, whatever the file holds.
  ASSERT_TRUE(vs->Index().UpdateMetadata({novel, util::Time::Now(), 3, "1.0"}));
  SetSemantic(false);
  r = Call("GET", "/api/vectorstore/status/" + novel);
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_count":0,"enabled":false,"indexed":false}})");
}

// Counts this process's open file descriptors through Linux's /proc. The listing holds a
// descriptor of its own while it runs, which is in every count and so cancels out when two are
// compared.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Ids that name no novel open nothing; real novels keep at most a few stores open, and a store
// closed for that opens again on its next request.
TEST_F(VectorStoreAPITest, OpenIndexesAreBounded) {
  SetSemantic(true);
  auto* manager = &testing_support::StartTestApp().app->Vectors();
  ASSERT_NE(manager, nullptr);
  // Whatever a first status call opens and keeps is open before the baseline is taken.
  Call("GET", "/api/vectorstore/status/warm-up");
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 300; ++i) {
    auto r = Call("GET", "/api/vectorstore/status/" + util::GenerateID());
    ASSERT_EQ(r.body, R"({"code":0,"data":{"chunk_count":0,"enabled":true,"indexed":false}})");
  }
  // One descriptor left open per call would add 300, so a slack of 4 still tells the two apart.
  EXPECT_LE(OpenDescriptors(), before + 4) << "300 status calls for ids that name no novel";

  const std::string ghost = util::GenerateID();
  const size_t stores = manager->OpenStores();
  for (const auto& path : {"/api/vectorstore/index/" + ghost, "/api/vectorstore/index/" + ghost + "/chapter/c"}) {
    auto r = Call("DELETE", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
  }
  // Both deletions name the same id, so at most one store may be added. With 3 open before, the
  // limit is 4; with none open, it is 2.
  EXPECT_LE(manager->OpenStores(), std::max<size_t>(stores, 1) + 1) << "deletes go through the shared store";

  std::vector<std::string> novels;
  // Four novels more than may be open at once, so going through them all cannot succeed without
  // closing some.
  for (size_t i = 0; i < ai::vectorstore::Manager::kMaxOpenStores + 4; ++i) novels.push_back(NewNovel());
  auto first = VS(novels[0]);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Index().UpsertChunks({Chunk(novels[0], "c1", 0)}));
  ASSERT_TRUE(first->Index().UpdateMetadata({novels[0], util::Time::Now(), 1, "1.0"}));
  // As long as the test shares ownership the store object cannot be destroyed; letting go leaves
  // its closing to the manager.
  first.reset();
  for (int round = 0; round < 3; ++round) {
    for (const auto& n : novels) {
      auto r = Call("GET", "/api/vectorstore/status/" + n);
      ASSERT_EQ(r.status, 200);
      // Checked after each request, so even a brief overshoot between two novels shows.
      EXPECT_LE(manager->OpenStores(), ai::vectorstore::Manager::kMaxOpenStores);
    }
  }
  // Closed and opened again, the first novel's index still answers.
  auto r = Call("GET", "/api/vectorstore/status/" + novels[0]);
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_count":1,"enabled":true,"indexed":true}})");
}

TEST_F(VectorStoreAPITest, RunsAreFiledWhenOn) {
  SetSemantic(true);
  const std::string novel = NewNovel();
  const std::string chapter = NewChapter(novel, R"({"title":"一","content":"正文"})")["id"].get<std::string>();
  auto r = Call("POST", "/api/vectorstore/index/" + novel);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"message":"全量索引已开始"})");
  r = Call("POST", "/api/vectorstore/index/" + novel + "/chapter/" + chapter);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"message":"章节索引已开始"})");

  // A save with new text files the chapter; the queue flushes it half a second later.
  auto vs = VS(novel);
  ASSERT_TRUE(vs);
  // Read before the save, so a flush that comes quickly is still seen as a change.
  const uint64_t before = vs->Queue().Flushes();
  r = Call("PUT", "/api/novels/" + novel + "/chapters/" + chapter, R"({"content":"改过的正文"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(vs->Queue().Pending(), 1u);
  // Polls every 10 ms for at most 3000 rounds, about 30 seconds, and stops at the first flush. A
  // slow machine only waits longer; a queue that never flushes fails the next line.
  for (int i = 0; i < 3000 && vs->Queue().Flushes() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vs->Queue().Flushes(), before + 1);
  EXPECT_EQ(vs->Queue().Pending(), 0u);
}

}  // namespace
