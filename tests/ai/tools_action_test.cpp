// The chapter, asset and navigation tools against a temporary data folder.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "ai/tools/action.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"
#include "tools_fixture.h"
#include "util/json.h"

namespace ai::tools {
namespace {

using ActionToolsTest = testing::ToolTest;

using testing::J;

TEST_F(ActionToolsTest, CreateChapterMakesTheFirstVolumeAndReportsThePosition) {
  // The title is checked before anything is stored, so this failed call creates neither a volume
  // nor a chapter, and the next one still gets index 1.
  EXPECT_EQ(Run<CreateChapterTool>(Args(R"("title":"")")), R"({"error":"章节标题不能为空"})");
  auto first = J(Run<CreateChapterTool>(Args(R"("title":"开端")")));
  EXPECT_EQ(first["index"], 1);
  EXPECT_EQ(first["word_count"], 0);
  EXPECT_EQ(first["refresh"], "chapters");
  EXPECT_EQ(first["status"], "draft");
  auto vols = filestore::ListVolumes(fs(), novel_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ((*vols)[0].title, "第一卷");
  EXPECT_EQ((*vols)[0].volume_num, 1);

  auto second = J(Run<CreateChapterTool>(Args(R"("title":"雨夜","content":"  一二三四五六七八九十甲乙 \n","summary":"s")")));
  // The position counts on from the first chapter, as no volume was named and both land in the
  // same one.
  EXPECT_EQ(second["index"], 2);
  // The ten numerals and the two characters after them make 12; the blanks and the line feed
  // around them do not count.
  EXPECT_EQ(second["word_count"], 12);
  auto stored = filestore::GetChapter(fs(), novel_, second["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->summary, "s");
  EXPECT_EQ(stored->status, "draft");
  // The novel's totals follow.
  auto n = filestore::GetNovel(fs(), novel_);
  EXPECT_EQ(n->actual_chapter_count, 2);
  EXPECT_EQ(n->actual_word_count, 12);

  std::string bad = Run<CreateChapterTool>(Args(R"("title":"x","volume_id":"no-volume")"));
  // `rfind` with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message comes from the store and is not pinned.
  EXPECT_EQ(bad.rfind(R"({"error":"创建章节失败: )", 0), 0u) << bad;
}

// The order matters when several things are wrong: a missing type is reported before a missing
// name, and the type's validity is checked last. The type is matched with its case, so "Character"
// is refused.
TEST_F(ActionToolsTest, CreateAssetChecksTypeAndNameInOrder) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"("name":"")", R"({"error":"资产类型不能为空"})"},
      {R"("type":"character")", R"({"error":"资产名称不能为空"})"},
      {R"("type":"Character","name":"林舟")",
       R"({"error":"无效的资产类型，必须是：character/faction/location/item/quest/background"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run<CreateAssetTool>(Args(c.args)), c.want) << c.args;

  auto r = J(Run<CreateAssetTool>(Args(R"("type":"item","name":"古剑","purpose":"斩妖","appear_chapter":3)")));
  EXPECT_EQ(r["type_name"], "道具");
  EXPECT_EQ(r["is_active"], true);
  EXPECT_EQ(r["refresh"], "assets");
  auto a = filestore::GetAsset(fs(), novel_, r["id"].get<std::string>());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->purpose, "斩妖");
  EXPECT_EQ(a->appear_chapter, 3);
  EXPECT_TRUE(a->is_active);
  // A string where a number is expected makes Invoke itself fail, whereas a bad value of the right
  // type gives an error object as an ordinary result.
  EXPECT_FALSE(Make<CreateAssetTool>()->Invoke(CallContext::Background(), Args(R"("type":"item","name":"x","appear_chapter":"3")")));
}

TEST_F(ActionToolsTest, ChapterIDByIndex) {
  for (int i = 0; i < 5; ++i) AddChapter("章" + std::to_string(i + 1), "文");
  auto list = filestore::ListChapters(fs(), novel_);
  // Chapter indexes start at 1, so chapter 3 is element 2 of the list.
  const std::string id3 = (*list)[2].id;
  EXPECT_EQ(Run<GetChapterIDByIndexTool>(Args(R"("chapter_index":3)")),
            R"({"chapter_id":")" + id3 + R"(","chapter_index":3,"chapter_title":"章3","message":"第3章《章3》的ID是: )" + id3 +
                R"("})");
  EXPECT_EQ(Run<GetChapterIDByIndexTool>(Args(R"("chapter_index":7)")), R"({"error":"未找到第7章"})");
  EXPECT_EQ(Run<GetChapterIDByIndexTool>(Args(R"("chapter_index":0)")), R"({"error":"未找到第0章"})");
  // An unknown novel gives the same answer as an index out of range, not an error of its own.
  EXPECT_EQ(Run<GetChapterIDByIndexTool>(R"({"novel_id":"nope","chapter_index":1})"), R"({"error":"未找到第1章"})");
}

TEST_F(ActionToolsTest, NavigateToEditorPathsAndLabels) {
  filestore::Chapter c;
  c.novel_id = novel_;
  c.id = "12";
  c.title = "夜";
  ASSERT_TRUE(filestore::CreateChapter(fs(), c, ""));
  const std::string base = "/editor/" + novel_ + "/12";
  // The id may be written as a number or a string. A prompt without an action is ignored, so the
  // path carries no query.
  EXPECT_EQ(Run<NavigateToEditorTool>(Args(R"("chapter_id":12,"ai_prompt":"ignored")")),
            R"({"message":"已为您打开章节《夜》的编辑器","navigate":{"description":"打开章节《夜》编辑器","path":")" + base +
                R"("}})");
  auto cont = J(Run<NavigateToEditorTool>(Args(R"("chapter_id":"12","ai_action":"continue","ai_prompt":"加快节奏 & 多写对话")")));
  // The prompt is form-encoded: blanks become "+" and "&" becomes %26, so that it cannot end the
  // parameter early.
  EXPECT_EQ(cont["navigate"]["path"],
            base + "?action=continue&prompt=%E5%8A%A0%E5%BF%AB%E8%8A%82%E5%A5%8F+%26+%E5%A4%9A%E5%86%99%E5%AF%B9%E8%AF%9D");
  EXPECT_EQ(cont["navigate"]["description"], "打开章节《夜》编辑器并自动AI续写");
  EXPECT_EQ(cont["message"], "已为您打开章节《夜》的编辑器，正在自动启动AI续写");
  auto other = J(Run<NavigateToEditorTool>(Args(R"("chapter_id":"12","ai_action":"rewrite")")));
  EXPECT_EQ(other["navigate"]["path"], base + "?action=rewrite");
  // Only "continue" has a label of its own; another action is put into the text as it stands.
  EXPECT_EQ(other["navigate"]["description"], "打开章节《夜》编辑器并自动AIrewrite");
  EXPECT_EQ(Run<NavigateToEditorTool>(Args(R"("chapter_id":"13")")), R"({"error":"章节不存在"})");
  // A list can be read neither as a string nor as a number, so the call fails instead of answering
  // that the chapter does not exist.
  EXPECT_FALSE(Make<NavigateToEditorTool>()->Invoke(CallContext::Background(), Args(R"("chapter_id":[12])")));
}

TEST_F(ActionToolsTest, NavigateToNovelPage) {
  EXPECT_EQ(Run<NavigateToNovelPageTool>(Args()),
            R"({"message":"已为您返回小说详情页","navigate":{"description":"返回小说详情页","path":"/novel/)" + novel_ + R"("}})");
  // An empty novel id is not refused; the path simply ends after the slash.
  EXPECT_EQ(J(Run<NavigateToNovelPageTool>(R"({"novel_id":""})"))["navigate"]["path"], "/novel/");
}

TEST_F(ActionToolsTest, UpdateChapterContentKeepsTheOldTextAsASnapshot) {
  auto c = AddChapter("一", "旧的正文");
  EXPECT_EQ(Run<UpdateChapterContentTool>(Args(R"("chapter_id":"","content":"x")")), R"({"error":"章节ID不能为空"})");
  EXPECT_EQ(Run<UpdateChapterContentTool>(Args(R"("chapter_id":")" + c.id + R"(","content":"")")),
            R"({"error":"章节内容不能为空"})");
  // The ids and text are checked for emptiness first; only then is the chapter looked up, and the
  // store's message is passed on behind the prefix.
  EXPECT_EQ(Run<UpdateChapterContentTool>(Args(R"("chapter_id":"nope","content":"x")")),
            R"({"error":"获取章节失败: chapter not found: nope"})");

  EXPECT_EQ(Run<UpdateChapterContentTool>(Args(R"("chapter_id":")" + c.id + R"(","content":"新的正文内容")")),
            R"({"chapter_id":")" + c.id +
                R"(","chapter_title":"一","message":"已成功更新章节《一》的正文内容","refresh":"chapters","word_count":6})");
  auto stored = filestore::GetChapter(fs(), novel_, c.id);
  EXPECT_EQ(stored->content, "新的正文内容");
  EXPECT_EQ(stored->word_count, 6);
  // The store keeps times to the second, so the value held in memory is cut down before comparing.
  // An update must not move the creation time.
  EXPECT_EQ(stored->created_at, c.created_at.TruncateToSeconds());
  auto snaps = filestore::ListSnapshots(fs(), novel_, c.id);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].content, "旧的正文");
  EXPECT_EQ((*snaps)[0].word_count, 4);
  // The novel's total goes from 4 to 6: the new count replaces the old one and is not added to it.
  EXPECT_EQ(filestore::GetNovel(fs(), novel_)->actual_word_count, 6);

  // The same text again takes no second snapshot; blanks pass the check and count 0.
  Run<UpdateChapterContentTool>(Args(R"("chapter_id":")" + c.id + R"(","content":"新的正文内容")"));
  // A snapshot is taken only if the text changes, so repeated saves do not fill the history with
  // equal copies.
  EXPECT_EQ(filestore::ListSnapshots(fs(), novel_, c.id)->size(), 1u);
  EXPECT_EQ(J(Run<UpdateChapterContentTool>(Args(R"("chapter_id":")" + c.id + R"(","content":"   ")")))["word_count"], 0);
}

TEST_F(ActionToolsTest, UpdateChapterContentReadsIdsWrittenAsNumbers) {
  filestore::Chapter c;
  c.novel_id = novel_;
  c.id = "42";
  c.title = "四二";
  c.content = "旧";
  ASSERT_TRUE(filestore::CreateChapter(fs(), c, ""));
  // The number 42 is turned into the string "42" for the lookup, and the answer gives the id back
  // as a string.
  EXPECT_EQ(J(Run<UpdateChapterContentTool>(Args(R"("chapter_id":42,"content":"新")")))["chapter_id"], "42");
  EXPECT_EQ(filestore::GetChapter(fs(), novel_, "42")->content, "新");
}

// The chapter view of the store, telling when the tool has made its first read.
class SignallingChapters : public ChapterManager {
 public:
  // Passes the calls on to the store, which it does not own and which must outlive it.
  explicit SignallingChapters(FileStoreAdapter* s) : s_(s) {}
  int64_t CountWords(const std::string& t) override { return s_->CountWords(t); }
  util::Status CreateChapter(Chapter& c, const std::string& after) override { return s_->CreateChapter(c, after); }
  util::Result<Chapter> GetChapter(const std::string& n, const std::string& c) override {
    auto r = s_->GetChapter(n, c);
    // Signals after the read is complete, so a waiting test knows the tool already holds the old
    // text. A promise can be set only once, so one object serves a single GetChapter call.
    read_.set_value();
    return r;
  }
  util::Result<Chapter> GetChapterByIndex(const std::string& n, int64_t i) override { return s_->GetChapterByIndex(n, i); }
  util::Status UpdateChapter(Chapter& c) override { return s_->UpdateChapter(c); }
  util::Result<Chapter> ReplaceChapterContent(const std::string& n, const std::string& c, const std::string& t) override {
    return s_->ReplaceChapterContent(n, c, t);
  }
  // Call this once, before the tool starts: a promise hands out its future a single time.
  std::future<void> Read() { return read_.get_future(); }

 private:
  FileStoreAdapter* s_;
  std::promise<void> read_;
};

// A save the writer makes between the tool's first read and its write is neither written over
// nor lost: it is the text the snapshot keeps, and its other changes stay.
TEST_F(ActionToolsTest, UpdateChapterContentDoesNotLoseASaveMadeMeanwhile) {
  auto c = AddChapter("原题", "第一稿");
  SignallingChapters chapters(store_.get());
  auto read = chapters.Read();
  UpdateChapterContentTool tool(&chapters, store_.get());
  util::Result<std::string> result;
  {
    // Taken before the thread starts, so the tool can read but cannot write until the author's
    // save is in place.
    std::unique_lock<std::mutex> hold(fs().NovelLock(novel_));
    std::thread t([&] { result = tool.Invoke(CallContext::Background(), Args(R"("chapter_id":")" + c.id + R"(","content":"模型稿")")); });
    read.wait();  // the tool has read the chapter; its write waits for the mutex
    auto cur = filestore::GetChapter(fs(), novel_, c.id);
    cur->content = "作者第二稿";
    cur->title = "新题";
    // The write goes through the variant for callers that already hold the novel's mutex; locking
    // it again on this thread would deadlock.
    ASSERT_TRUE(filestore::WriteChapterContentLocked(fs(), *cur));
    // Must come before the join: the tool needs this mutex to finish, and joining while holding it
    // would wait forever.
    hold.unlock();
    t.join();
  }
  ASSERT_TRUE(result);
  // The new title shows that the answer is built from the chapter as it stood at the write, not
  // from the tool's first read.
  EXPECT_EQ(J(*result)["chapter_title"], "新题");
  auto stored = filestore::GetChapter(fs(), novel_, c.id);
  EXPECT_EQ(stored->content, "模型稿");
  EXPECT_EQ(stored->title, "新题");
  auto snaps = filestore::ListSnapshots(fs(), novel_, c.id);
  ASSERT_EQ(snaps->size(), 1u);
  // The snapshot holds the author's second draft, the text that was really replaced. A snapshot
  // made from the tool's first read would have kept "第一稿" and lost the author's save.
  EXPECT_EQ((*snaps)[0].content, "作者第二稿");
}

}  // namespace
}  // namespace ai::tools
