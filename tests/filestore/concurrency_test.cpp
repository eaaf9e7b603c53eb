// Several tasks change one novel's chapters at once while others work on a
// second novel; afterwards every chapter is listed once, each volume's order
// matches its folders and every record file still parses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "filestore/chapters.h"
#include "filestore/frontmatter.h"
#include "filestore/novels.h"
#include "support/store_fixture.h"
#include "filestore/snapshots.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"

namespace filestore {
namespace {

// Worker threads call the store while the test thread waits. CheckNovel must run only after they
// have been joined, since it compares the listing, the orders and the folders in separate steps
// and a change in between would look like a mismatch.
class ConcurrencyTest : public testing_support::StoreTest {
 protected:
  // Returns the novel's id and appends the volume ids to vol_ids in order of creation.
  std::string MakeNovel(int volumes, std::vector<std::string>& vol_ids) {
    Novel n;
    n.title = "书";
    EXPECT_TRUE(CreateNovel(fs(), n));
    for (int i = 0; i < volumes; ++i) {
      Volume v;
      v.novel_id = n.id;
      v.title = "卷" + std::to_string(i);
      EXPECT_TRUE(CreateVolume(fs(), v));
      vol_ids.push_back(v.id);
    }
    return n.id;
  }

  // Creates, renames and moves chapters; gives the ids it created.
  std::vector<std::string> Work(const std::string& novel, const std::vector<std::string>& vols, int seed,
                                int rounds) {
    // A fixed seed starts each worker on the same number sequence in every run; how the threads
    // interleave still varies.
    std::mt19937 rng(seed);
    std::vector<std::string> mine;
    for (int i = 0; i < rounds; ++i) {
      Chapter c;
      c.novel_id = novel;
      c.volume_id = vols[rng() % vols.size()];
      c.title = "t" + std::to_string(seed) + "-" + std::to_string(i);
      c.content = std::string(50 + rng() % 50, 'x');
      c.word_count = CountWords(c.content);
      // The chapter to place after may sit in another volume than the new one. That must not make
      // creation fail.
      auto st = CreateChapter(fs(), c, mine.empty() ? "" : mine[rng() % mine.size()]);
      EXPECT_TRUE(st) << st.error().message;
      mine.push_back(c.id);

      const std::string& pick = mine[rng() % mine.size()];
      if (auto got = GetChapter(fs(), novel, pick)) {
        Chapter change = *got;
        // An empty volume id lets the store find where the chapter is now, so the update does not
        // depend on the place read a moment ago.
        change.volume_id.clear();
        change.title += "+";
        (void)CreateSnapshot(fs(), novel, pick, got->content, got->word_count);
        (void)UpdateChapter(fs(), change);
      }
      // With a single volume there is nowhere to move to, so the second novel's workers only
      // create and edit.
      if (vols.size() > 1) {
        const std::string& mv = mine[rng() % mine.size()];
        if (auto got = GetChapter(fs(), novel, mv)) {
          std::string to = vols[rng() % vols.size()];
          // May lose the race with another move; it must then change nothing.
          (void)MoveChapterToVolume(fs(), novel, mv, got->volume_id, to);
        }
      }
      (void)RefreshNovelStats(fs(), novel);
    }
    return mine;
  }

  void CheckNovel(const std::string& novel, const std::vector<std::string>& vols, std::set<std::string> created) {
    auto list = ListChapters(fs(), novel);
    ASSERT_TRUE(list) << list.error().message;
    // A multiset keeps repeats that a set would hide. The size check catches a chapter listed
    // twice, and the set comparison after it catches one that is lost or unknown.
    std::multiset<std::string> listed;
    for (const auto& c : *list) listed.insert(c.id);
    EXPECT_EQ(listed.size(), created.size());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), created);
    for (const auto& vid : vols) {
      auto v = GetVolume(fs(), novel, vid);
      ASSERT_TRUE(v);
      // The same pair of checks for one volume: an id repeated in the order shows in the sizes,
      // and an id without a folder, or a folder without an id, shows in the sets.
      std::multiset<std::string> orders(v->chapter_orders.begin(), v->chapter_orders.end());
      std::set<std::string> folders;
      for (const auto& e : std::filesystem::directory_iterator(NovelDir(novel) + "/volumes/" + vid + "/chapters")) {
        folders.insert(e.path().filename().string());
      }
      EXPECT_EQ(orders.size(), folders.size()) << "volume " << vid;
      EXPECT_EQ(std::set<std::string>(orders.begin(), orders.end()), folders) << "volume " << vid;
    }
    // Walks the whole novel, so snapshots and other records kept as .md are parsed too, and a
    // half-written file would show up here.
    for (const auto& e : std::filesystem::recursive_directory_iterator(NovelDir(novel))) {
      if (e.path().extension() != ".md") continue;
      auto parsed = ParseMarkdownFile(e.path().string());
      EXPECT_TRUE(parsed) << e.path();
    }
    auto n = GetNovel(fs(), novel);
    // Counts again now that nothing is changing, since a refresh made during the run may have
    // counted before the last chapter was added.
    ASSERT_TRUE(RefreshNovelStats(fs(), novel));
    EXPECT_EQ(GetNovel(fs(), novel)->actual_chapter_count, static_cast<int64_t>(created.size()));
    (void)n;
  }
};

TEST_F(ConcurrencyTest, ChapterEditsOfTwoNovelsAtOnceKeepOrdersAndFoldersInStep) {
  std::vector<std::string> vols_a, vols_b;
  std::string a = MakeNovel(3, vols_a);
  std::string b = MakeNovel(1, vols_b);
  constexpr int kRounds = 12;
  // Sized before the threads start, so each one writes to its own slot and no lock is needed.
  std::vector<std::vector<std::string>> made(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 to 3 share the first novel with its three volumes; 4 and 5 share the second,
      // which has one.
      bool on_a = t < 4;
      made[t] = Work(on_a ? a : b, on_a ? vols_a : vols_b, t + 1, kRounds);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ca, cb;
  for (int t = 0; t < 6; ++t) (t < 4 ? ca : cb).insert(made[t].begin(), made[t].end());
  // Four workers with 12 rounds each give 48 ids. A smaller set would mean that two chapters had
  // been given the same id.
  EXPECT_EQ(ca.size(), 4u * kRounds);
  CheckNovel(a, vols_a, ca);
  CheckNovel(b, vols_b, cb);
}

TEST_F(ConcurrencyTest, RacingMovesOfTheSameChaptersNeverListOneInTwoVolumes) {
  std::vector<std::string> vols;
  std::string novel = MakeNovel(3, vols);
  std::set<std::string> created;
  for (int i = 0; i < 2; ++i) {
    Chapter c;
    c.novel_id = novel;
    c.volume_id = vols[0];
    c.title = "c" + std::to_string(i);
    ASSERT_TRUE(CreateChapter(fs(), c, ""));
    created.insert(c.id);
  }
  // Filled before the threads start and only read by them, so it can be shared without a lock.
  std::vector<std::string> ids(created.begin(), created.end());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Four threads make up to 160 moves of just two chapters, so the volume read by GetChapter
      // is often out of date when the move runs. Such a move may fail, and its result is ignored;
      // what counts is that both chapters end up in exactly one volume.
      for (int i = 0; i < 40; ++i) {
        const std::string& id = ids[rng() % ids.size()];
        auto got = GetChapter(fs(), novel, id);
        if (!got) continue;
        (void)MoveChapterToVolume(fs(), novel, id, got->volume_id, vols[rng() % vols.size()]);
      }
    });
  }
  for (auto& th : threads) th.join();
  CheckNovel(novel, vols, created);
}

}  // namespace
}  // namespace filestore
