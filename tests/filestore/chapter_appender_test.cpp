#include "filestore/chapter_appender.h"

#include <gtest/gtest.h>

#include <thread>

#include "filestore/novels.h"
#include "filestore/record_fixture.h"
#include "filestore/volumes.h"

namespace filestore {
namespace {

class ChapterAppenderTest : public testing::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    Novel n;
    n.title = "书";
    ASSERT_TRUE(CreateNovel(fs(), n));
    novel_ = n.id;
  }
  Chapter Piece(int i) {
    Chapter c;
    c.title = "第" + std::to_string(i) + "章";
    c.content = "正文" + std::to_string(i);
    c.status = "imported";
    return c;
  }
  std::string novel_;
};

TEST_F(ChapterAppenderTest, AppendsInOrderAcrossBatchesIntoANewFirstVolume) {
  std::vector<std::string> ids;
  {
    ChapterAppender appender(fs(), novel_, 3);
    for (int i = 1; i <= 8; ++i) {
      Chapter c = Piece(i);
      ASSERT_TRUE(appender.Add(c));
      EXPECT_FALSE(c.volume_id.empty());
      ids.push_back(c.id);
    }
    ASSERT_TRUE(appender.Flush());
  }
  auto vols = ListVolumes(fs(), novel_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ(vols->front().title, "第一卷");
  EXPECT_EQ(vols->front().chapter_orders, ids);
  auto chapters = ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 8u);
  for (size_t i = 0; i < chapters->size(); ++i) {
    EXPECT_EQ((*chapters)[i].id, ids[i]);
    EXPECT_EQ((*chapters)[i].index, static_cast<int64_t>(i + 1));
  }
  auto last = GetChapter(fs(), novel_, ids.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->content, "正文8");
  EXPECT_EQ(last->status, "imported");
}

TEST_F(ChapterAppenderTest, PendingChaptersAreFlushedWhenTheAppenderEnds) {
  std::string id;
  {
    ChapterAppender appender(fs(), novel_, 100);
    Chapter c = Piece(1);
    ASSERT_TRUE(appender.Add(c));
    id = c.id;
  }
  auto vols = ListVolumes(fs(), novel_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ(vols->front().chapter_orders, std::vector<std::string>{id});
}

TEST_F(ChapterAppenderTest, EditsMadeMeanwhileAreKept) {
  ChapterAppender appender(fs(), novel_, 2);
  Chapter a = Piece(1);
  ASSERT_TRUE(appender.Add(a));
  // Another writer adds a chapter to the same volume between two batches.
  Chapter other;
  other.novel_id = novel_;
  other.volume_id = a.volume_id;
  other.title = "手写";
  std::thread t([&] { ASSERT_TRUE(CreateChapter(fs(), other, "")); });
  t.join();
  Chapter b = Piece(2);
  ASSERT_TRUE(appender.Add(b));
  ASSERT_TRUE(appender.Flush());
  auto vol = GetVolume(fs(), novel_, a.volume_id);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->chapter_orders, (std::vector<std::string>{other.id, a.id, b.id}));
  auto chapters = ListChapters(fs(), novel_);
  ASSERT_TRUE(chapters);
  EXPECT_EQ(chapters->size(), 3u);
}

TEST_F(ChapterAppenderTest, RefusesBadIdsAndMissingNovels) {
  ChapterAppender bad_novel(fs(), "..");
  Chapter c = Piece(1);
  EXPECT_FALSE(bad_novel.Add(c));
  ChapterAppender missing(fs(), "no-such-novel");
  Chapter d = Piece(1);
  EXPECT_FALSE(missing.Add(d));
  ChapterAppender ok(fs(), novel_);
  Chapter e = Piece(1);
  e.id = "a/b";
  EXPECT_FALSE(ok.Add(e));
}

}  // namespace
}  // namespace filestore
