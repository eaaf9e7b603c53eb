/*
 * Drives the chapter routes for listing, creating, saving, drafting, moving and deleting, and
 * compares each answer with what the store then holds. A fresh novel is made for every test, and
 * recording hooks stand in for the app's own, so a test sees both the JSON answer and the
 * background work the request set off. Recorded calls pile up until they are taken, so a test that
 * has already created or saved a chapter empties the recorder before the step it wants to judge.
 * The switch for asset updates lives in the store's config and is put back on after each test.
 */
#include <mutex>

#include "editing_fixture.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"
#include "api/app.h"
#include "ws/hub.h"
#include "support/test_app.h"

namespace editing_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts recording hooks in force for one test and takes them out again.
class RecordingHooks {
 public:
  // What the hooks were given since the last Take. Tasks are kept whole; the other two lists keep
  // just the arguments the tests compare, so the novel id is dropped.
  struct Calls {
    std::vector<ai::AssetUpdateTask> tasks;
    std::vector<std::pair<std::string, int64_t>> style;  // text, index
    std::vector<std::string> semantic;                   // chapter ids
  };
  // The lambdas hold this object's address, so it has to stay in place for as long as its hooks
  // are installed. SetHooks hands back the set it replaces, which is kept for the destructor.
  RecordingHooks() {
    api::ChapterHooks h;
    h.enqueue_asset_task = [this](ai::AssetUpdateTask t) {
      // The lock lets a hook record on one thread while the test calls Take on another.
      std::lock_guard<std::mutex> g(mu_);
      calls_.tasks.push_back(std::move(t));
      return true;
    };
    h.trigger_style_learning = [this](filestore::FileStore*, const std::string&, const std::string& text,
                                      int64_t index) {
      std::lock_guard<std::mutex> g(mu_);
      calls_.style.emplace_back(text, index);
    };
    h.trigger_semantic_index = [this](const std::string&, const std::string& chapter) {
      std::lock_guard<std::mutex> g(mu_);
      calls_.semantic.push_back(chapter);
    };
    old_ = testing_support::StartTestApp().app->SetHooks(std::move(h));
  }
  // Reinstalls the earlier hooks before the members go away; otherwise the app would go on calling
  // lambdas that point at a dead object.
  ~RecordingHooks() { testing_support::StartTestApp().app->SetHooks(std::move(old_)); }
  // Hands over the record and leaves an empty one in a single locked step, so no call is lost or
  // seen twice. Two Takes around a request therefore isolate what that request triggered.
  Calls Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(calls_, Calls{});
  }

 private:
  std::mutex mu_;
  Calls calls_;
  api::ChapterHooks old_;
};

// The recorder is a member, so its hooks are in force before SetUp runs and stay until after
// TearDown.
class ChaptersAPITest : public EditingAPITest {
 protected:
  void SetUp() override {
    novel_ = NewNovel();
    base_ = "/api/novels/" + novel_ + "/chapters";
    SetAutoUpdate(true);
  }
  // Runs even when a test stops early at a failed ASSERT, so a test that turned asset updates off
  // cannot leave them off in the config.
  void TearDown() override { SetAutoUpdate(true); }
  void SetAutoUpdate(bool on) {
    ASSERT_TRUE(Store().UpdateConfig([on](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = on;
      return {};
    }));
  }
  // Lists the chapters as "title@index" in the order answered, so one comparison covers both order
  // and numbering. A novel without chapters answers null instead of an array, which gives an empty
  // list here.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    auto r = Call("GET", base_);
    if (r.json["data"].is_array()) {
      for (const auto& c : r.json["data"]) out.push_back(c["title"].get<std::string>() + "@" + c["index"].dump());
    }
    return out;
  }
  // A listing that fails counts as 0, the same as a chapter without snapshots.
  size_t Snapshots(const std::string& chapter) {
    auto list = filestore::ListSnapshots(Store(), novel_, chapter);
    return list ? list->size() : 0;
  }
  std::string novel_, base_;
  RecordingHooks hooks_;
};

TEST_F(ChaptersAPITest, EmptyCreateMakesTheFirstVolumeAndFilesNoTask) {
  // With no chapters the data is null, not an empty array. The whole body is compared, so key
  // order counts too.
  EXPECT_EQ(Call("GET", base_).body, R"({"code":0,"data":null,"message":"success"})");
  auto r = Call("POST", base_, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["meta"]["assets_analyzing"], false);
  const Value& d = r.json["data"];
  EXPECT_EQ(d["status"], "draft");
  EXPECT_EQ(d["index"], 1);
  EXPECT_EQ(d["draft_updated_at"], "");
  EXPECT_TRUE(d["asset_ids"].is_null());
  EXPECT_EQ(d["quest_progress"], Value::array());
  // An unset scene list is left out of the answer altogether, while an unset asset list is present
  // as null.
  EXPECT_EQ(r.body.find("scene_ids"), std::string::npos);
  auto vols = filestore::ListVolumes(Store(), novel_);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ(vols->front().title, "第一卷");
  EXPECT_EQ(d["volume_id"], vols->front().id);
  auto calls = hooks_.Take();
  EXPECT_THAT(calls.tasks, IsEmpty());
  ASSERT_EQ(calls.style.size(), 1u);  // the trigger itself passes over an empty text
  EXPECT_THAT(calls.semantic, IsEmpty());
}

TEST_F(ChaptersAPITest, CreateWithTextQueuesATaskWhenAssetUpdatesAreOn) {
  auto r = Call("POST", base_, R"({"title":"一","content":"  正文  "})");
  EXPECT_EQ(r.json["meta"]["assets_analyzing"], true);
  // The two characters count as two words and the four spaces around them add nothing. The queued
  // task still carries the text with its spaces.
  EXPECT_EQ(r.json["data"]["word_count"], 2);
  auto calls = hooks_.Take();
  ASSERT_EQ(calls.tasks.size(), 1u);
  EXPECT_EQ(calls.tasks[0].Content, "  正文  ");
  EXPECT_EQ(calls.tasks[0].Title, "一");
  EXPECT_EQ(calls.tasks[0].ChapterIndex, 1);
  EXPECT_EQ(calls.tasks[0].NovelID, novel_);
  EXPECT_THAT(calls.semantic, IsEmpty());

  SetAutoUpdate(false);
  r = Call("POST", base_, R"({"title":"二","content":"正文"})");
  // The flag still says true with asset updates off and no task queued, so it follows the text and
  // not the queue. Style learning does not depend on the switch either; it gets index 2, as this
  // is the second chapter.
  EXPECT_EQ(r.json["meta"]["assets_analyzing"], true);
  calls = hooks_.Take();
  EXPECT_THAT(calls.tasks, IsEmpty());
  ASSERT_EQ(calls.style.size(), 1u);
  EXPECT_EQ(calls.style[0], std::make_pair(std::string("正文"), int64_t{2}));
}

TEST_F(ChaptersAPITest, CreateAnswersTheAssetListAsSent) {
  struct Case {
    std::string body;
    std::string answered;
  };
  // A missing list and an explicit null both answer null, while an empty list stays an empty list.
  // The upper-case key shows that key names match in any case.
  std::vector<Case> cases = {
      {"{}", "null"},
      {R"({"asset_ids":null})", "null"},
      {R"({"asset_ids":[]})", "[]"},
      {R"({"ASSET_IDS":[]})", "[]"},
      {R"({"asset_ids":["a1"]})", R"(["a1"])"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", base_, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["data"]["asset_ids"].dump(), c.answered) << c.body;
  }
}

TEST_F(ChaptersAPITest, CreatePlacementByIndexOrChapterToFollow) {
  // Order after each step: c1 c2; then c1 c3 c2; then c1 c3 c2 c4; c5 joins the end because
  // nothing stands at index 98; c6 goes right behind c1 and pushes the rest up by one.
  std::string c1 = NewChapter(novel_, R"({"title":"c1"})")["id"];
  NewChapter(novel_, R"({"title":"c2"})");
  NewChapter(novel_, R"({"title":"c3","index":2})");  // after the chapter at index 1
  NewChapter(novel_, R"({"title":"c4","index":1})");  // no chapter at index 0: the end
  NewChapter(novel_, R"({"title":"c5","index":99})");
  NewChapter(novel_, R"({"title":"c6","insert_after_chapter_id":")" + c1 + "\"}");
  EXPECT_THAT(Titles(), ElementsAre("c1@1", "c6@2", "c3@3", "c2@4", "c4@5", "c5@6"));
  auto listed = Call("GET", base_);
  for (const auto& c : listed.json["data"]) EXPECT_EQ(c["content"], "");
}

TEST_F(ChaptersAPITest, SaveSnapshotsChangedTextsAndRunsTheHooksOnlyForAChangedText) {
  Value ch = NewChapter(novel_, R"({"title":"一","content":"原文","outline_hook":"钩子","asset_ids":["a1"]})");
  std::string id = ch["id"], path = base_ + "/" + id;
  // Gives the first save a draft to clear; the later cases start without one.
  ASSERT_EQ(Call("PUT", path + "/draft", R"({"draft":"草稿"})").status, 200);
  hooks_.Take();

  struct Case {
    std::string name;
    std::string body;
    bool analyzing;
    size_t snapshots_added;
    std::string content_after;
  };
  // The cases run in order on one chapter, each against the state the one before it left. A
  // changed title or text adds a snapshot, but the hooks need a changed text that is not empty. So
  // the second case, 一 to 二 with the same text, adds a snapshot and calls nothing, and the last,
  // which leaves the text out, empties the chapter with a snapshot and no hooks.
  std::vector<Case> cases = {
      {"same text and title", R"({"title":"一","content":"原文","status":"s"})", false, 0, "原文"},
      {"title only", R"({"title":"二","content":"原文"})", false, 1, "原文"},
      {"white space at the ends", R"({"title":"二","content":" 原文\n"})", true, 1, " 原文"},  // the indent stays
      {"new text", R"({"title":"二","content":"新文"})", true, 1, "新文"},
      {"no text", R"({"title":"二"})", false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Snapshots(id);
    auto r = Call("PUT", path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["meta"]["assets_analyzing"], c.analyzing);
    EXPECT_EQ(r.json["data"]["draft"], "");
    EXPECT_EQ(r.json["data"]["draft_updated_at"], "");
    // None of the bodies names the outline hook or the asset list, so both must outlive every
    // save. Text and status differ: left out, they become empty.
    EXPECT_EQ(r.json["data"]["outline_hook"], "钩子");
    EXPECT_EQ(r.json["data"]["asset_ids"], Value::array({"a1"}));
    EXPECT_EQ(Snapshots(id), before + c.snapshots_added);
    auto stored = filestore::GetChapter(Store(), novel_, id);
    EXPECT_EQ(stored->content, c.content_after);
    EXPECT_EQ(stored->word_count, filestore::CountWords(c.content_after));
    auto calls = hooks_.Take();
    EXPECT_EQ(calls.tasks.size(), c.analyzing ? 1u : 0u);
    EXPECT_EQ(calls.style.size(), c.analyzing ? 1u : 0u);
    EXPECT_EQ(calls.semantic.size(), c.analyzing ? 1u : 0u);
    if (c.analyzing) {
      std::string sent = util::json::Parse(c.body)->at("content");
      EXPECT_EQ(calls.tasks[0].Content, sent);  // as sent, untrimmed
      EXPECT_EQ(calls.tasks[0].ChapterIndex, 1);
      EXPECT_EQ(calls.semantic[0], id);
    }
  }
  // A save without status leaves the chapter without one.
  EXPECT_EQ(filestore::GetChapter(Store(), novel_, id)->status, "");
  // The novel's totals follow the save.
  EXPECT_EQ(filestore::GetNovel(Store(), novel_)->actual_word_count, 0);

  // The switch holds back the asset task alone; the semantic index is still triggered for the new
  // text.
  SetAutoUpdate(false);
  auto r = Call("PUT", path, R"({"content":"又一版"})");
  EXPECT_EQ(r.json["meta"]["assets_analyzing"], true);
  auto calls = hooks_.Take();
  EXPECT_THAT(calls.tasks, IsEmpty());
  EXPECT_EQ(calls.semantic.size(), 1u);
}

TEST_F(ChaptersAPITest, FirstLineIndentSurvivesSaveAndReload) {
  struct Case {
    std::string sent, read;
  } cases[] = {
      {"\u3000\u3000第一段\n\u3000\u3000第二段", "\u3000\u3000第一段\n\u3000\u3000第二段"},
      {"    four spaces\nnext", "    four spaces\nnext"},
      {"\n\n\u3000after blank lines\n\n", "\u3000after blank lines"},
      {" \t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string body = "{\"title\":\"t\",\"content\":" + util::json::Quote(c.sent) + "}";
    Value ch = NewChapter(novel_, body);
    std::string path = base_ + "/" + ch["id"].get<std::string>();
    // Sends the raw text again through the save route, so creating and saving must both arrive at
    // the same stored form.
    ASSERT_EQ(Call("PUT", path, body).status, 200);
    auto got = Call("GET", path);
    EXPECT_EQ(got.json["data"]["content"], c.read);
    // The count is taken from the text as sent, so trimming must not change it.
    EXPECT_EQ(got.json["data"]["word_count"], filestore::CountWords(c.sent));
    // Saving the text as read back is no change: no snapshot, no hooks.
    hooks_.Take();
    size_t before = Snapshots(ch["id"]);
    auto again = Call("PUT", path, "{\"title\":\"t\",\"content\":" + util::json::Quote(c.read) + "}");
    EXPECT_EQ(again.json["meta"]["assets_analyzing"], false);
    EXPECT_EQ(Snapshots(ch["id"]), before);
  }
}

TEST_F(ChaptersAPITest, SaveNamingAnotherVolumeIsRefusedBeforeAnythingIsWritten) {
  Value ch = NewChapter(novel_, R"({"title":"一","content":"原文"})");
  auto other = Call("POST", "/api/novels/" + novel_ + "/volumes", R"({"title":"二"})");
  std::string other_id = other.json["data"]["id"];
  auto r = Call("PUT", base_ + "/" + ch["id"].get<std::string>(),
                R"({"title":"改","content":"新","volume_id":")" + other_id + "\"}");
  EXPECT_EQ(r.status, 400) << r.body;
  // Creating the chapter makes no snapshot, so 0 shows that the refused save stopped before its
  // snapshot step as well as before the write.
  EXPECT_EQ(Snapshots(ch["id"]), 0u);
  EXPECT_EQ(filestore::GetChapter(Store(), novel_, ch["id"])->content, "原文");
  // Its own volume is accepted.
  r = Call("PUT", base_ + "/" + ch["id"].get<std::string>(),
           R"({"content":"新","volume_id":")" + ch["volume_id"].get<std::string>() + "\"}");
  EXPECT_EQ(r.status, 200);
}

TEST_F(ChaptersAPITest, DraftsSkeletonAndDeletion) {
  Value ch = NewChapter(novel_, R"({"title":"一","content":"原文"})");
  std::string id = ch["id"], path = base_ + "/" + id;
  auto saved = Call("PUT", path + "/draft", R"({"draft":"草稿"})");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json["data"]["draft"], "草稿");
  EXPECT_NE(saved.json["data"]["draft_updated_at"], "");
  // Saving a draft leaves the chapter's own text alone.
  EXPECT_EQ(saved.json["data"]["content"], "原文");
  auto removed = Call("DELETE", path + "/draft");
  EXPECT_EQ(removed.json["data"]["draft"], "");
  EXPECT_EQ(removed.json["data"]["draft_updated_at"], "");
  EXPECT_EQ(Call("PUT", path + "/draft", R"({"draft":1})").status, 400);

  SignIn();
  EXPECT_EQ(Call("GET", path + "/skeleton").body, R"({"code":0,"data":{"exists":false,"skeleton":""}})");
  auto stored = filestore::GetChapter(Store(), novel_, id);
  // Stored directly through the filestore, since this test only reads the skeleton over HTTP.
  ASSERT_TRUE(filestore::SaveSkeleton(Store(), *stored, "骨架"));
  EXPECT_EQ(Call("GET", path + "/skeleton").body, R"({"code":0,"data":{"exists":true,"skeleton":"骨架"}})");

  // Drops the task queued by the create above, so the empty list at the end speaks for the delete
  // alone.
  hooks_.Take();
  EXPECT_EQ(Call("DELETE", path).body, R"({"code":0,"message":"success"})");
  EXPECT_EQ(Call("GET", path).status, 404);
  EXPECT_EQ(filestore::GetNovel(Store(), novel_)->actual_chapter_count, 0);
  auto calls = hooks_.Take();
  EXPECT_THAT(calls.tasks, IsEmpty());
}

TEST_F(ChaptersAPITest, Moves) {
  std::string c1 = NewChapter(novel_, R"({"title":"c1"})")["id"];
  NewChapter(novel_, R"({"title":"c2"})");
  NewChapter(novel_, R"({"title":"c3"})");
  // Positions count from 1: c1 goes from first to third, and c2 and c3 each move up one.
  auto moved = Call("PUT", base_ + "/" + c1 + "/move-position", R"({"position":3})");
  EXPECT_EQ(moved.body, R"({"code":0,"message":"移动成功"})");
  EXPECT_THAT(Titles(), ElementsAre("c2@1", "c3@2", "c1@3"));

  std::string vol1 = filestore::GetChapter(Store(), novel_, c1)->volume_id;
  // Naming the volume the chapter is already in succeeds, with a message of its own instead of an
  // error.
  EXPECT_EQ(Call("PUT", base_ + "/" + c1 + "/move-volume", R"({"volume_id":")" + vol1 + "\"}").body,
            R"({"code":0,"message":"无需移动"})");
  std::string vol2 = Call("POST", "/api/novels/" + novel_ + "/volumes", R"({"title":"卷二"})").json["data"]["id"];
  EXPECT_EQ(Call("PUT", base_ + "/" + c1 + "/move-volume", R"({"volume_id":")" + vol2 + "\"}").body,
            R"({"code":0,"message":"移动成功"})");
  auto after = filestore::GetChapter(Store(), novel_, c1);
  EXPECT_EQ(after->volume_id, vol2);
  // The volume name kept on the chapter changes along with its volume id.
  EXPECT_EQ(after->outline_volume_name, "卷二");
  // An unknown volume answers 500, not 404, and the chapter stays in the volume it had.
  EXPECT_EQ(Call("PUT", base_ + "/" + c1 + "/move-volume", R"({"volume_id":"gone"})").status, 500);
  EXPECT_EQ(filestore::GetChapter(Store(), novel_, c1)->volume_id, vol2);
}

TEST_F(ChaptersAPITest, EveryChapterRouteAnswersNotFoundForAMissingChapterOrNovel) {
  SignIn();
  // Covers a missing chapter in a real novel and a missing novel. Both give the same message about
  // the chapter, so a client cannot tell them apart by it.
  for (std::string novel : {novel_, std::string("nope")}) {
    std::string p = "/api/novels/" + novel + "/chapters/ghost";
    std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", p},
        {"PUT", p},
        {"DELETE", p},
        {"PUT", p + "/draft"},
        {"DELETE", p + "/draft"},
        {"GET", p + "/skeleton"},
        {"PUT", p + "/move-position"},
        {"PUT", p + "/move-volume"},
        {"GET", p + "/snapshots"},
        {"POST", p + "/snapshots/s/restore"},
    };
    for (const auto& [method, path] : routes) {
      // An empty object is a readable body, so the routes that parse first still get as far as
      // looking up the chapter.
      auto r = Call(method, path, method == "PUT" || method == "POST" ? "{}" : "");
      EXPECT_EQ(r.status, 404) << method << " " << path;
      EXPECT_EQ(r.json["message"], "章节不存在") << method << " " << path;
    }
    // The move routes read their body first.
    EXPECT_EQ(Call("PUT", p + "/move-position", "oops").status, 400);
    // An unreadable body answers 400 although the chapter does not exist either, which pins the
    // order of the two checks.
    EXPECT_EQ(Call("PUT", p + "/move-volume", "oops").status, 400);
  }
  // Listing the chapters of a missing novel answers 500, unlike the 404 of the routes that name a
  // chapter.
  EXPECT_EQ(Call("GET", "/api/novels/nope/chapters").status, 500);
  EXPECT_EQ(Call("POST", base_, R"({"title":5})").status, 400);
}

}  // namespace
}  // namespace editing_test
