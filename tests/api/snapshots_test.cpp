/*
 * Tests the routes that list, read and restore the snapshots of a chapter. Saving a chapter keeps
 * the replaced text as a snapshot, and restoring one does the same with the text it replaces. The
 * fixture swaps the application's chapter hooks for one that collects asset tasks, so a test can
 * count what a request queued without running it. Chapter creation queues a task too, so tests
 * empty the collection before the request they are about. The results are checked through the
 * routes and directly in the store.
 */
#include "editing_fixture.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "api/app.h"
#include "ws/hub.h"
#include "support/test_app.h"

namespace editing_test {
namespace {

class SnapshotsAPITest : public EditingAPITest {
 protected:
  void SetUp() override {
    // SetHooks hands back the hooks in force until now. They are kept so that TearDown can
    // reinstall them; the new hook points at this fixture and must not outlive it.
    old_ = testing_support::StartTestApp().app->SetHooks(api::ChapterHooks{
        .enqueue_asset_task =
            [this](ai::AssetUpdateTask t) {
              std::lock_guard<std::mutex> g(mu_);
              tasks_.push_back(std::move(t));
              return true;
            },
        .trigger_style_learning = nullptr,
        .trigger_semantic_index = nullptr,
    });
    novel_ = NewNovel();
    auto ch = NewChapter(novel_, R"({"title":"一","content":"第一版"})");
    chapter_ = ch["id"];
    path_ = "/api/novels/" + novel_ + "/chapters/" + chapter_;
  }
  void TearDown() override {
    testing_support::StartTestApp().app->SetHooks(std::move(old_));
    ASSERT_TRUE(Store().UpdateConfig([](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = true;
      return {};
    }));
  }
  // Counts and empties in one step under the lock, so each call tells only what was queued since
  // the one before.
  size_t Tasks() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(tasks_, {}).size();
  }
  std::mutex mu_;
  std::vector<ai::AssetUpdateTask> tasks_;
  api::ChapterHooks old_;
  std::string novel_, chapter_, path_;
};

TEST_F(SnapshotsAPITest, ListReadAndRestore) {
  // Creating a chapter makes no snapshot, and an empty list is answered as null, not as [].
  EXPECT_EQ(Call("GET", path_ + "/snapshots").body, R"({"code":0,"data":null})");
  ASSERT_EQ(Call("PUT", path_, R"({"title":"一","content":"第二版，更长"})").status, 200);
  auto list = Call("GET", path_ + "/snapshots");
  ASSERT_EQ(list.json["data"].size(), 1u) << list.body;
  const Value s = list.json["data"][0];
  EXPECT_EQ(s["content"], "第一版");
  EXPECT_EQ(s["word_count"], 3);
  EXPECT_EQ(s["chapter_id"], chapter_);
  // The first "id" key stands right behind an opening brace, so it is the first key of the
  // snapshot.
  EXPECT_EQ(list.body.find("\"id\":"), list.body.find("{\"id\":") + 1);
  std::string sid = s["id"];
  EXPECT_EQ(Call("GET", path_ + "/snapshots/" + sid).json["data"], s);
  Tasks();

  auto restored = Call("POST", path_ + "/snapshots/" + sid + "/restore");
  EXPECT_EQ(restored.body, R"({"code":0,"message":"恢复成功"})");
  auto ch = filestore::GetChapter(Store(), novel_, chapter_);
  EXPECT_EQ(ch->content, "第一版");
  EXPECT_EQ(ch->word_count, 3);
  EXPECT_EQ(filestore::GetNovel(Store(), novel_)->actual_word_count, 3);
  EXPECT_EQ(Tasks(), 1u);
  // The replaced text was kept, so the restore can be undone.
  auto after = Call("GET", path_ + "/snapshots");
  ASSERT_EQ(after.json["data"].size(), 2u);
  bool kept = false;
  for (const auto& e : after.json["data"]) kept |= e["content"] == "第二版，更长";
  EXPECT_TRUE(kept);

  ASSERT_TRUE(Store().UpdateConfig([](filestore::AppConfig& c) -> util::Status {
    c.autoUpdateAssets = false;
    return {};
  }));
  EXPECT_EQ(Call("POST", path_ + "/snapshots/" + sid + "/restore").status, 200);
  EXPECT_EQ(Tasks(), 0u);
}

TEST_F(SnapshotsAPITest, RestoringAnEmptyTextQueuesNothing) {
  // Put straight into the store, as the saves in these tests leave no empty snapshot.
  auto empty = filestore::CreateSnapshot(Store(), novel_, chapter_, "", 0);
  ASSERT_TRUE(empty);
  Tasks();
  EXPECT_EQ(Call("POST", path_ + "/snapshots/" + empty->id + "/restore").status, 200);
  EXPECT_EQ(filestore::GetChapter(Store(), novel_, chapter_)->content, "");
  EXPECT_EQ(Tasks(), 0u);
}

TEST_F(SnapshotsAPITest, Failures) {
  Tasks();  // the task of the chapter's creation
  auto missing = Call("GET", path_ + "/snapshots/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["message"], "快照不存在");
  auto ghost = Call("GET", "/api/novels/" + novel_ + "/chapters/ghost/snapshots/s");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.json["message"], "快照不存在");
  // The same unknown snapshot gives 404 when read but 500 when restored.
  auto restore = Call("POST", path_ + "/snapshots/nope/restore");
  EXPECT_EQ(restore.status, 500);
  EXPECT_EQ(restore.json["message"], "服务器内部错误");
  EXPECT_EQ(filestore::GetChapter(Store(), novel_, chapter_)->content, "第一版");
  EXPECT_EQ(Tasks(), 0u);
}

}  // namespace
}  // namespace editing_test
