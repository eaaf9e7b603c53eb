// Style learning after chapter saves through the chapter routes: a novel that does not learn its
// style starts nothing; one that does gets its style notes from the model.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/services.h"
#include "ai/agents/style_learner.h"
#include "editing_fixture.h"
#include "filestore/novels.h"
#include "support/fake_provider.h"
#include "support/signed_in_app.h"

namespace {

using namespace std::chrono_literals;
using editing_test::EditingAPITest;
using testing_support::ChatScript;
using util::json::Value;

class StyleLearningAPITest : public EditingAPITest {
 protected:
  void SetUp() override {
    fs_ = app_.store;
    // Only the style learner may call the model here: the chapter-asset pipeline stays off.
    ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& c) {
      // The old value is read and the switch turned off in the same update, so TearDown can put
      // back exactly what was there.
      saved_auto_ = c.autoUpdateAssets;
      c.autoUpdateAssets = false;
      return util::Status{};
    }));
    added_.Note(*fs_);
    std::string id;
    // A fatal failure inside a helper ends only the helper; the wrapper makes it end SetUp too.
    ASSERT_NO_FATAL_FAILURE(testing_support::AddFakeProvider(
        *fs_, model_, {.api_key = "sk-style", .is_default = true, .model = "style-model", .model_is_default = true},
        &id));
  }
  void TearDown() override {
    added_.Remove(*fs_);
    EXPECT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& c) {
      c.autoUpdateAssets = saved_auto_;
      return util::Status{};
    }));
  }
  ai::StyleQueue& Queue() { return testing_support::StartTestApp().services->Styles(fs_); }
  // Looks every 10 ms, at most 3000 times, so it gives up after about 30 seconds. The last look
  // decides the result, so callers must check it.
  bool WaitIdle() {
    for (int i = 0; i < 3000 && !Queue().Idle(); ++i) std::this_thread::sleep_for(10ms);
    return Queue().Idle();
  }

  filestore::FileStore* fs_ = nullptr;
  bool saved_auto_ = false;
  testing_support::AddedProviders added_;
  testing_support::FakeProvider model_;
};

TEST_F(StyleLearningAPITest, SavesOfANovelThatDoesNotLearnItsStyleStartNothing) {
  const std::string novel = NewNovel(R"({"title":"不学"})");
  // Only the difference counts, since the queue outlives a single test and may have received saves
  // before.
  const uint64_t received = Queue().Received();
  NewChapter(novel, R"({"title":"一","content":"第一章"})");
  Value ch = NewChapter(novel, R"({"title":"二","content":"第二章"})");
  auto r = Call("PUT", "/api/novels/" + novel + "/chapters/" + ch["id"].get<std::string>(),
                R"({"content":"第二章改过"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Queue().Received(), received);
  // Leaves a wrongly started call some time to reach the provider; without the pause the next
  // check could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(model_.ChatRequests().empty());
  // The fallback text keeps a failed read from passing as empty notes.
  EXPECT_EQ(fs_->GetStyleFeatures(novel).value_or("<error>"), "");
}

TEST_F(StyleLearningAPITest, ASaveOfANovelThatLearnsWritesItsStyleNotes) {
  const std::string novel = NewNovel(R"({"title":"学","auto_learn_style":true})");
  ASSERT_TRUE(filestore::GetNovel(*fs_, novel)->auto_learn_style);
  model_.SetDefault(ChatScript().Text("## 风格特征分析\n冷峻"));
  NewChapter(novel, R"({"title":"一","content":"第一章"})");  // one chapter: no model call
  // The first save must be dealt with while the novel has one chapter. Without this wait it might
  // be handled after the second chapter is there, and the model could be called for it.
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(model_.ChatRequests().empty());
  NewChapter(novel, R"({"title":"二","content":"第二章"})");
  ASSERT_TRUE(WaitIdle());
  auto reqs = model_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["model"], "style-model");
  EXPECT_EQ(fs_->GetStyleFeatures(novel).value_or("<error>"), "## 风格特征分析\n冷峻");
}

}  // namespace
