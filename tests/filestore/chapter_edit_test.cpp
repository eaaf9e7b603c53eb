// Chapter edits made at once: saves that arrive together share their syncs, yet each one is
// written, kept and answered as if it had been alone, and a save whose chapter changed while it
// was being prepared is made again on the newer text.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "filestore/chapter_edit.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/save_group.h"
#include "filestore/snapshots.h"
#include "filestore/chapter_save_fixture.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

class GroupedSaveTest : public ChapterSaveTest {
 protected:
  // Every text kept as a snapshot of the chapter, and the one it holds now.
  std::multiset<std::string> TextsOf(const std::string& id) {
    std::multiset<std::string> out;
    auto snaps = ListSnapshots(fs(), novel_, id);
    EXPECT_TRUE(snaps);
    for (const auto& s : *snaps) out.insert(s.content);
    out.insert(GetChapter(fs(), novel_, id)->content);
    return out;
  }
};

TEST_F(GroupedSaveTest, SavesAtOnceAreEachWrittenKeptAndAnsweredWithTheirOwnChapter) {
  constexpr int kChapters = 4, kThreads = 12, kSaves = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kChapters; ++i) ids.push_back(MakeChapter("初稿" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSaves; ++s) {
        const std::string& id = ids[(t + s) % kChapters];
        std::string text = "线程" + std::to_string(t) + "第" + std::to_string(s) + "稿";
        auto written = EditChapter(fs(), novel_, id, SetText(text));
        if (!written) {
          failures[t] = written.error().message;
        } else if (written->id != id || written->content != text || written->word_count != CountWords(text)) {
          failures[t] = "answered " + written->id + " with " + written->content + " for " + text;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // No text was lost: every text ever written (and the first one) is the chapter's or a snapshot,
  // each exactly once, since every save replaced a different text.
  std::multiset<std::string> expected, got;
  int64_t words = 0;
  for (int i = 0; i < kChapters; ++i) {
    expected.insert("初稿" + std::to_string(i));
    auto texts = TextsOf(ids[i]);
    got.insert(texts.begin(), texts.end());
    words += GetChapter(fs(), novel_, ids[i])->word_count;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int s = 0; s < kSaves; ++s) expected.insert("线程" + std::to_string(t) + "第" + std::to_string(s) + "稿");
  }
  EXPECT_EQ(got, expected);
  // The totals were brought in line before the saves were answered, and no temporary file is left.
  EXPECT_EQ(GetNovel(fs(), novel_)->actual_word_count, words);
  EXPECT_EQ(GetNovel(fs(), novel_)->actual_chapter_count, kChapters);
  for (const auto& e : std::filesystem::recursive_directory_iterator(NovelDir(novel_))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(GroupedSaveTest, ASaveWhoseChapterChangedMeanwhileIsMadeAgainOnTheNewerText) {
  std::string id = MakeChapter("第一稿");
  int calls = 0;
  ChapterEdit edit;
  edit.keep = ChapterEdit::Keep::kWhenTextChanges;
  edit.change = [&](Chapter& c) {
    if (++calls == 1) {
      // Another save lands between this edit's reading and its writing.
      auto other = EditChapter(fs(), novel_, id, SetText("第二稿"));
      EXPECT_TRUE(other);
    }
    c.summary = "看过: " + c.content;
    c.content = "第三稿";
    c.word_count = CountWords(c.content);
    return util::Status{};
  };
  auto written = EditChapter(fs(), novel_, id, edit);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(written->summary, "看过: 第二稿");
  auto stored = GetChapter(fs(), novel_, id);
  EXPECT_EQ(stored->content, "第三稿");
  EXPECT_EQ(stored->summary, "看过: 第二稿");
  // Each replaced text is kept once: the first by the save in between, the second by this one.
  EXPECT_EQ(TextsOf(id), (std::multiset<std::string>{"第一稿", "第二稿", "第三稿"}));
}

TEST_F(GroupedSaveTest, SnapshotsOfOneSecondNeverReplaceEachOther) {
  std::string id = MakeChapter("稿0");
  auto ch = GetChapter(fs(), novel_, id);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { EXPECT_TRUE(WriteSnapshotFile(fs(), novel_, *ch, "旧" + std::to_string(t), t)); });
  }
  for (auto& th : threads) th.join();
  auto snaps = ListSnapshots(fs(), novel_, id);
  ASSERT_TRUE(snaps);
  EXPECT_EQ(snaps->size(), 8u);
}

TEST_F(GroupedSaveTest, EachSaveOfAGroupIsAnsweredWithTheSyncOfItsOwnFolders) {
  std::string good = Path("good");
  ASSERT_TRUE(util::MakeDirs(good));
  std::string gone = Path("gone");
  std::vector<std::thread> threads;
  std::array<bool, 8> ok{};  // one byte each: the threads write side by side
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ok[t] = static_cast<bool>(fs().SaveSyncs().SyncTogether(fs(), novel_, {t % 2 ? gone : good}));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], t % 2 == 0) << t;
}

}  // namespace
}  // namespace filestore
