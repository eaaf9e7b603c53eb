// The store's chapter index against the disk: whatever another program changes in the data
// folder, the next read of a store that has the novel in memory answers what a store opened
// afresh answers; and the positions and totals that the store keeps through its own writes equal
// a cold recount.
#include "filestore/chapter_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <unordered_map>

#include "filestore/chapter_edit.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/cold_store.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

// The listing as text: every field of every chapter, in order.
std::string Dump(const std::vector<Chapter>& list) {
  std::string out;
  for (const auto& c : list) out += util::json::Dump(ChapterToJSON(c)) + "\n";
  return out;
}

// Writes a file in place (same inode), as an editor that saves over the file does.
void WriteInPlace(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ChapterIndexTest : public testing_support::NovelTest {
 public:
  std::string NovelMeta() { return NovelDir(novel_) + "/meta.md"; }
  std::string VolumeDir(const std::string& vol) { return NovelDir(novel_) + "/volumes/" + vol; }
  std::string ChapterFile(const std::string& vol, const std::string& id) {
    return VolumeDir(vol) + "/chapters/" + id + "/content.md";
  }

 protected:
  void TearDown() override { SetRacyWindowNanos(kRacyWindowNanos); }

  Chapter Make(const std::string& title, const std::string& volume, const std::string& content) {
    Chapter c;
    c.novel_id = novel_;
    c.volume_id = volume;
    c.title = title;
    c.content = content;
    c.word_count = CountWords(content);
    EXPECT_TRUE(CreateChapter(fs(), c, ""));
    return c;
  }
  // The listing of a store opened afresh on the same folder.
  std::string ColdListing() {
    testing_support::ColdStore cold(root_);
    EXPECT_TRUE(cold);
    auto list = ListChapters(*cold, novel_);
    EXPECT_TRUE(list) << list.error().message;
    return list ? Dump(*list) : "<failed>";
  }
  std::vector<Chapter> ColdChapters() {
    testing_support::ColdStore cold(root_);
    auto list = ListChapters(*cold, novel_);
    return list ? *list : std::vector<Chapter>{};
  }

  // The places the warm store gives for every id are the first positions of the cold listing.
  static void ExpectPlacesOf(FileStore& warm, const std::string& novel, const std::vector<Chapter>& cold) {
    std::unordered_map<std::string, int64_t> first;
    for (const auto& c : cold) first.try_emplace(c.id, c.index);
    auto places = IndexedPlaces(warm, novel);
    ASSERT_TRUE(places) << places.error().message;
    EXPECT_EQ(places->first_index, first);
    EXPECT_EQ(places->count, static_cast<int64_t>(cold.size()));
  }

  // Every lookup of the warm store gives what a cold one gives: positions by id and by index.
  void ExpectLookupsAsCold() {
    testing_support::ColdStore cold_store(root_);
    ASSERT_TRUE(cold_store);
    auto cold = ListChapters(*cold_store, novel_);
    ASSERT_TRUE(cold);
    ExpectPlacesOf(fs(), novel_, *cold);
    for (const auto& c : *cold) {
      auto warm = GetChapter(fs(), novel_, c.id);
      auto fresh = GetChapter(*cold_store, novel_, c.id);
      ASSERT_TRUE(warm && fresh) << c.id;
      EXPECT_EQ(warm->index, fresh->index) << c.title;
      EXPECT_EQ(warm->volume_id, fresh->volume_id) << c.title;
      EXPECT_EQ(util::json::Dump(ChapterToJSON(*warm)), util::json::Dump(ChapterToJSON(*fresh)));
      auto at = GetChapterByIndex(fs(), novel_, c.index);
      ASSERT_TRUE(at);
      EXPECT_EQ(at->id, GetChapterByIndex(*cold_store, novel_, c.index)->id);
    }
    int64_t past = static_cast<int64_t>(cold->size()) + 1;
    EXPECT_FALSE(GetChapterByIndex(fs(), novel_, past));
  }
};

struct OutsideChange {
  const char* name;
  // Changes the data folder by hand; a is the first volume (chapters a0..a2), b the second.
  std::function<void(ChapterIndexTest&, const Volume& a, const Volume& b, const std::vector<Chapter>& ch)> apply;
};

void PrintTo(const OutsideChange& c, std::ostream* os) { *os << c.name; }

class OutsideChangeTest : public ChapterIndexTest,
                          public ::testing::WithParamInterface<std::tuple<OutsideChange, bool>> {};

TEST_P(OutsideChangeTest, NextReadAnswersAsAColdStore) {
  const auto& [change, stamps_only] = GetParam();
  // With the window at 0 only the stamps tell a change: the change comes a few clock ticks
  // later. With the window as shipped, the change comes at once, within the same second (and
  // often the same tick) as the store's own writes.
  if (stamps_only) SetRacyWindowNanos(0);
  Volume a = MakeVolume("A");
  Volume b = MakeVolume("B");
  std::vector<Chapter> ch;
  for (int i = 0; i < 3; ++i) ch.push_back(Make("a" + std::to_string(i), a.id, "正文" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ch.push_back(Make("b" + std::to_string(i), b.id, "内容内容" + std::to_string(i)));
  // The warm store reads everything once.
  ASSERT_TRUE(ListChapters(fs(), novel_));
  ASSERT_TRUE(GetChapter(fs(), novel_, ch[5].id));
  if (stamps_only) std::this_thread::sleep_for(std::chrono::milliseconds(30));

  change.apply(*this, a, b, ch);

  auto warm = ListChapters(fs(), novel_);
  ASSERT_TRUE(warm) << warm.error().message;
  EXPECT_EQ(Dump(*warm), ColdListing());
  ExpectLookupsAsCold();
  // The totals, recounted by the store, are those of the cold listing.
  ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
  auto cold = ColdChapters();
  int64_t words = 0;
  for (const auto& c : cold) words += c.word_count;
  auto n = GetNovel(fs(), novel_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->actual_chapter_count, static_cast<int64_t>(cold.size()));
  EXPECT_EQ(n->actual_word_count, words);
}

const OutsideChange kOutsideChanges[] = {
    {"ChapterEditedInPlace",
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
       WriteInPlace(t.ChapterFile(a.id, ch[1].id),
                    "---\nid: " + ch[1].id + "\ntitle: 改过的标题\nword_count: 4000\n---\n别的正文\n");
     }},
    {"ChapterEditedInPlaceKeepingItsSize",
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
       std::string path = t.ChapterFile(a.id, ch[1].id);
       std::string text = ReadAll(path);
       auto at = text.find("title: a1");
       ASSERT_NE(at, std::string::npos);
       text.replace(at, 9, "title: z9");
       WriteInPlace(path, text);
     }},
    {"ChapterGivenAnotherIdInPlace",
     // Its stored id now names the first chapter: the later folder takes that chapter's slot.
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
       std::string path = t.ChapterFile(a.id, ch[2].id);
       std::string text = ReadAll(path);
       text.replace(text.find("id: " + ch[2].id), 4 + ch[2].id.size(), "id: " + ch[0].id);
       WriteInPlace(path, text);
     }},
    {"ChapterFileBrokenInPlace",
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
       WriteInPlace(t.ChapterFile(a.id, ch[0].id), "---\nid: [x\n---\n");
     }},
    {"ChapterFolderCopiedIn",
     [](ChapterIndexTest& t, const Volume&, const Volume& b, const std::vector<Chapter>& ch) {
       std::string from = t.VolumeDir(b.id) + "/chapters/" + ch[3].id;
       std::string to = t.VolumeDir(b.id) + "/chapters/copied";
       fsys::copy(from, to, fsys::copy_options::recursive);
       std::string text = ReadAll(to + "/content.md");
       text.replace(text.find("id: " + ch[3].id), 4 + ch[3].id.size(), "id: copied");
       WriteInPlace(to + "/content.md", text);
     }},
    {"ChapterFolderDeleted",
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
       fsys::remove_all(t.VolumeDir(a.id) + "/chapters/" + ch[0].id);
     }},
    {"ChapterFileDeleted",
     [](ChapterIndexTest& t, const Volume&, const Volume& b, const std::vector<Chapter>& ch) {
       fsys::remove(t.ChapterFile(b.id, ch[4].id));
     }},
    {"VolumeOrderEditedByHand",
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
       std::string path = t.VolumeDir(a.id) + "/meta.md";
       std::string text = ReadAll(path);
       std::string list = "  - " + ch[0].id + "\n  - " + ch[1].id + "\n  - " + ch[2].id + "\n";
       std::string reversed = "  - " + ch[2].id + "\n  - " + ch[0].id + "\n";
       auto at = text.find(list);
       ASSERT_NE(at, std::string::npos) << text;
       text.replace(at, list.size(), reversed);
       WriteInPlace(path, text);
     }},
    {"VolumesReorderedInTheNovelByHand",
     [](ChapterIndexTest& t, const Volume& a, const Volume& b, const std::vector<Chapter>&) {
       std::string path = t.NovelMeta();
       std::string text = ReadAll(path);
       std::string list = "  - " + a.id + "\n  - " + b.id + "\n";
       auto at = text.find(list);
       ASSERT_NE(at, std::string::npos) << text;
       text.replace(at, list.size(), "  - " + b.id + "\n  - " + a.id + "\n");
       WriteInPlace(path, text);
     }},
    {"VolumeFolderRemoved",
     [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>&) {
       fsys::remove_all(t.VolumeDir(a.id));
     }},
};

INSTANTIATE_TEST_SUITE_P(Changes, OutsideChangeTest,
                         ::testing::Combine(::testing::ValuesIn(kOutsideChanges), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_StampsOnly" : "_AtOnce");
                         });

// A lookup takes its stamps, and opens the chapter's file, in the volumes it knew before it
// looks at the novel again: right after the volumes changed by hand (no listing in between) it
// still reads the chapter from the folder a cold store reads it from.
TEST_F(ChapterIndexTest, ALookupRightAfterTheVolumesChangedByHandReadsWhereAColdStoreReads) {
  Volume a = MakeVolume("A");
  Volume b = MakeVolume("B");
  Make("a0", a.id, "甲卷正文");
  Chapter x = Make("b0", b.id, "乙卷正文");
  const std::string copy = VolumeDir(a.id) + "/chapters/" + x.id;
  struct Step {
    const char* name;
    std::function<void()> apply;
    std::string volume;  // where the chapter is read from then
  };
  const Step steps[] = {
      {"copied into the first volume with another text",
       [&] {
         fsys::copy(VolumeDir(b.id) + "/chapters/" + x.id, copy, fsys::copy_options::recursive);
         std::string text = ReadAll(copy + "/content.md");
         text.replace(text.find("乙卷正文"), std::string("乙卷正文").size(), "甲卷里的副本");
         WriteInPlace(copy + "/content.md", text);
       },
       a.id},
      {"volumes reordered in the novel",
       [&] {
         std::string text = ReadAll(NovelMeta());
         std::string list = "  - " + a.id + "\n  - " + b.id + "\n";
         auto at = text.find(list);
         ASSERT_NE(at, std::string::npos) << text;
         WriteInPlace(NovelMeta(), text.replace(at, list.size(), "  - " + b.id + "\n  - " + a.id + "\n"));
       },
       b.id},
      {"the copy read first removed", [&] { fsys::remove_all(VolumeDir(b.id) + "/chapters/" + x.id); }, a.id},
  };
  ASSERT_TRUE(GetChapter(fs(), novel_, x.id));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    auto warm = GetChapter(fs(), novel_, x.id);
    testing_support::ColdStore cold_store(root_);
    ASSERT_TRUE(cold_store);
    auto cold = GetChapter(*cold_store, novel_, x.id);
    ASSERT_TRUE(warm && cold);
    EXPECT_EQ(warm->volume_id, step.volume);
    EXPECT_EQ(util::json::Dump(ChapterToJSON(*warm)), util::json::Dump(ChapterToJSON(*cold)));
    EXPECT_EQ(warm->index, cold->index);
  }
}

// Right after the store's own writes (well inside the racy window) the index reads none of
// the files it wrote again: their stamps are those the writes left. A file edited in place by
// another program at once, keeping its size, is still seen by the next read.
TEST_F(ChapterIndexTest, TheStoresOwnWritesAreNotReadAgainButAnEditAtOnceIs) {
  struct Case {
    const char* name;
    // The file edited by hand, the text in it and its replacement of the same size. `k` is the
    // case's mark in the titles; a and b the case's volumes, ch their chapters (a0 a1 b0 b1).
    std::function<std::string(ChapterIndexTest&, const Volume& a, const Volume& b, const std::vector<Chapter>& ch)>
        file;
    std::function<std::pair<std::string, std::string>(const std::string& k, const Volume& a, const Volume& b,
                                                      const std::vector<Chapter>& ch)>
        edit;
  };
  const Case cases[] = {
      {"a chapter's title",
       [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>& ch) {
         return t.ChapterFile(a.id, ch[1].id);
       },
       [](const std::string& k, const Volume&, const Volume&, const std::vector<Chapter>&) {
         return std::make_pair("title: " + k + "a1", "title: " + k + "z1");
       }},
      {"a volume's chapter order",
       [](ChapterIndexTest& t, const Volume& a, const Volume&, const std::vector<Chapter>&) {
         return t.VolumeDir(a.id) + "/meta.md";
       },
       [](const std::string&, const Volume&, const Volume&, const std::vector<Chapter>& ch) {
         return std::make_pair("  - " + ch[0].id + "\n  - " + ch[1].id + "\n",
                               "  - " + ch[1].id + "\n  - " + ch[0].id + "\n");
       }},
      {"the novel's volume order",
       [](ChapterIndexTest& t, const Volume&, const Volume&, const std::vector<Chapter>&) { return t.NovelMeta(); },
       [](const std::string&, const Volume& a, const Volume& b, const std::vector<Chapter>&) {
         return std::make_pair("  - " + a.id + "\n  - " + b.id + "\n", "  - " + b.id + "\n  - " + a.id + "\n");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = "k" + std::to_string(n++);
    // A novel of its own: the files edited by hand in the cases before are read on every check
    // for a while, as they should be.
    Novel novel;
    novel.title = "书";
    ASSERT_TRUE(CreateNovel(fs(), novel));
    novel_ = novel.id;
    // The store's own writes: volumes, chapters, the novel's totals.
    Volume a = MakeVolume(k + "A");
    Volume b = MakeVolume(k + "B");
    std::vector<Chapter> ch;
    for (const char* t : {"a0", "a1"}) ch.push_back(Make(k + t, a.id, "正文"));
    for (const char* t : {"b0", "b1"}) ch.push_back(Make(k + t, b.id, "正文"));
    // ... and a save of a chapter's text (the road that shares its syncs with saves beside it).
    ChapterEdit save;
    save.change = [](Chapter& c) -> util::Status {
      c.content = "新的正文";
      return {};
    };
    ASSERT_TRUE(EditChapter(fs(), novel_, ch[0].id, save));
    ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
    ASSERT_TRUE(ListChapters(fs(), novel_));
    const int64_t read = IndexReads(fs(), novel_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ListChapters(fs(), novel_));
      ASSERT_TRUE(GetChapter(fs(), novel_, ch.back().id));
      ASSERT_TRUE(GetChapterByIndex(fs(), novel_, 1));
      ASSERT_TRUE(ListVolumes(fs(), novel_));
    }
    EXPECT_EQ(IndexReads(fs(), novel_), read) << "files the store wrote itself were read again";

    std::string path = c.file(*this, a, b, ch);
    auto [from, to] = c.edit(k, a, b, ch);
    ASSERT_EQ(from.size(), to.size());
    std::string text = ReadAll(path);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    WriteInPlace(path, text);
    auto warm = ListChapters(fs(), novel_);
    ASSERT_TRUE(warm);
    EXPECT_EQ(Dump(*warm), ColdListing());
    ExpectLookupsAsCold();
  }
}

// The novels as text: every field of every novel, in order.
std::string DumpNovels(const std::vector<Novel>& list) {
  std::string out;
  for (const auto& n : list) out += util::json::Dump(NovelToJSON(n)) + "\n";
  return out;
}

// The listing of the novels keeps their records in memory: whatever another program or the store
// itself does to a novel's "meta.md", the next listing is that of a store opened afresh.
TEST_F(ChapterIndexTest, TheListingOfNovelsAnswersAsAColdStore) {
  struct Case {
    const char* name;
    // Changes the novel of the id, whose folder is `dir`.
    std::function<void(FileStore& fs, const std::string& dir, const std::string& id)> apply;
  };
  const auto edit_in_place = [](const std::string& dir, const std::string& from, const std::string& to) {
    std::string path = dir + "/meta.md";
    std::string text = ReadAll(path);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    WriteInPlace(path, text);
  };
  const Case cases[] = {
      {"title edited in place, keeping the size",
       [&](FileStore&, const std::string& dir, const std::string&) { edit_in_place(dir, "title: 书k", "title: 本k"); }},
      {"title edited in place, longer",
       [&](FileStore&, const std::string& dir, const std::string&) { edit_in_place(dir, "title: 书k", "title: 长书名k"); }},
      {"replaced by a broken file",
       [](FileStore&, const std::string& dir, const std::string&) { WriteInPlace(dir + "/meta.md", "---\nid: [x\n---\n"); }},
      {"meta.md removed", [](FileStore&, const std::string& dir, const std::string&) { fsys::remove(dir + "/meta.md"); }},
      {"novel folder removed", [](FileStore&, const std::string& dir, const std::string&) { fsys::remove_all(dir); }},
      {"novel folder copied in",
       [](FileStore&, const std::string& dir, const std::string&) {
         fsys::copy(dir, dir + "-copy", fsys::copy_options::recursive);
       }},
      {"changed by the store",
       [](FileStore& fs, const std::string&, const std::string& id) {
         auto n = GetNovel(fs, id);
         ASSERT_TRUE(n);
         n->title = "新书名";
         n->tags = {"改"};
         ASSERT_TRUE(UpdateNovel(fs, *n));
       }},
  };
  for (bool stamps_only : {false, true}) {
    // With the window at 0 only the stamps tell a change.
    SetRacyWindowNanos(stamps_only ? 0 : kRacyWindowNanos);
    int k = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stamps_only ? ", stamps only" : ", at once"));
      Novel novel;
      novel.title = "书k" + std::to_string(k++) + (stamps_only ? "s" : "");
      novel.description = "简介";
      ASSERT_TRUE(CreateNovel(fs(), novel));
      auto before = ListNovels(fs());
      ASSERT_TRUE(before);
      ASSERT_EQ(DumpNovels(*before), DumpNovels(*ListNovels(*testing_support::ColdStore(root_))));
      if (stamps_only) std::this_thread::sleep_for(std::chrono::milliseconds(30));

      c.apply(fs(), NovelDir(novel.id), novel.id);

      auto warm = ListNovels(fs());
      ASSERT_TRUE(warm) << warm.error().message;
      auto cold = ListNovels(*testing_support::ColdStore(root_));
      ASSERT_TRUE(cold);
      EXPECT_EQ(DumpNovels(*warm), DumpNovels(*cold));
    }
  }
}

TEST_F(ChapterIndexTest, ARemovedNovelIsNotFoundAndAFreshOneListsAfresh) {
  Volume a = MakeVolume("A");
  Make("a0", a.id, "x");
  ASSERT_TRUE(ListChapters(fs(), novel_));
  fsys::remove_all(NovelDir(novel_));
  auto gone = ListChapters(fs(), novel_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "novel not found: " + novel_);
  EXPECT_FALSE(GetChapterByIndex(fs(), novel_, 1));
}

// Random sequences of the store's own chapter operations: after each, the positions the warm
// store gives by id and by index, and the totals it writes, equal those of a cold store. The
// warm store is not listed in between, so what it answers comes from what its writes told it.
TEST_F(ChapterIndexTest, AWindowByPositionHoldsWhatTheListingShowsThere) {
  std::vector<Volume> vols{MakeVolume("V0"), MakeVolume("V1")};
  for (int i = 0; i < 14; ++i) {
    Chapter c;
    c.novel_id = novel_;
    c.volume_id = vols[i < 6 ? 0 : 1].id;
    c.title = "c" + std::to_string(i);
    // Summaries here and there, a run without any in the middle.
    if (i % 4 == 0 || i == 1 || i == 13) c.summary = "s" + std::to_string(i);
    ASSERT_TRUE(CreateChapter(fs(), c, ""));
  }
  auto all = ListChapters(fs(), novel_);
  ASSERT_TRUE(all);
  for (int64_t position : {0, 1, 2, 3, 5, 7, 9, 11, 13, 14, 15, 40}) {
    // What the listing gives: positions position-1 .. position+3, and the latest three with a
    // summary before position.
    std::vector<Chapter> want;
    std::vector<const Chapter*> summed;
    for (const auto& c : *all) {
      if (c.index < position && !c.summary.empty()) summed.push_back(&c);
    }
    if (summed.size() > 3) summed.erase(summed.begin(), summed.end() - 3);
    for (const auto& c : *all) {
      bool in_window = c.index >= position - 1 && c.index <= position + 3;
      if (in_window || std::find(summed.begin(), summed.end(), &c) != summed.end()) want.push_back(c);
    }
    auto got = IndexedChapterWindow(fs(), novel_, position - 1, position + 3, position);
    ASSERT_TRUE(got);
    // An older chapter with a summary may come along; the ones wanted all do, in order.
    std::vector<Chapter> kept;
    for (const auto& c : *got) {
      bool wanted = std::any_of(want.begin(), want.end(), [&](const Chapter& w) { return w.index == c.index; });
      if (wanted) kept.push_back(c);
    }
    EXPECT_EQ(Dump(kept), Dump(want)) << "position " << position;
  }
  // A chapter of the window rewritten by another program is read again.
  const Chapter& third = (*all)[2];
  std::string file = ChapterFile(third.volume_id, third.id);
  std::string text = ReadAll(file);
  text.replace(text.find("title: c2"), 9, "title: C2");
  SetRacyWindowNanos(0);
  WriteInPlace(file, text);
  auto got = IndexedChapterWindow(fs(), novel_, 2, 4, 3);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  auto it = std::find_if(got->begin(), got->end(), [](const Chapter& c) { return c.index == 3; });
  ASSERT_NE(it, got->end());
  EXPECT_EQ(it->title, "C2");
  EXPECT_EQ(IndexedChapterWindow(fs(), "missing", 1, 2, 1).error().message, "novel not found: missing");
}

TEST_F(ChapterIndexTest, PositionsAndTotalsFollowTheStoresOwnWrites) {
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("QUILLORY_INDEX_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUILLORY_INDEX_SEED repeats it)");
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<Volume> vols{MakeVolume("V0")};
  std::vector<std::string> ids;  // chapters made by the test that still exist
  auto text_of = [&]() { return std::string(pick(40), 'x') + "章"; };

  for (int step = 0; step < 120; ++step) {
    std::string what;
    int op = static_cast<int>(pick(9));
    if (ids.empty()) op = 0;
    if (op == 0 || op == 1) {
      Chapter c;
      c.novel_id = novel_;
      c.volume_id = vols[pick(vols.size())].id;
      c.title = "c" + std::to_string(step);
      c.content = text_of();
      c.word_count = CountWords(c.content);
      std::string after = ids.empty() || pick(2) ? "" : ids[pick(ids.size())];
      what = "create after " + after;
      ASSERT_TRUE(CreateChapter(fs(), c, after)) << what;
      ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
      ids.push_back(c.id);
    } else if (op == 2) {
      size_t k = pick(ids.size());
      what = "delete " + ids[k];
      ASSERT_TRUE(DeleteChapter(fs(), novel_, ids[k])) << what;
      ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (op == 3 || op == 4) {
      std::string id = ids[pick(ids.size())];
      what = "edit " + id;
      ChapterEdit edit;
      std::string text = text_of();
      edit.change = [&](Chapter& c) {
        c.content = text;
        c.word_count = CountWords(text);
        return util::Status{};
      };
      ASSERT_TRUE(EditChapter(fs(), novel_, id, edit)) << what;
    } else if (op == 5) {
      std::string id = ids[pick(ids.size())];
      auto c = GetChapter(fs(), novel_, id);
      ASSERT_TRUE(c);
      int64_t pos = static_cast<int64_t>(pick(ids.size() + 2));
      what = "move " + id + " to " + std::to_string(pos);
      ASSERT_TRUE(MoveChapterToPosition(fs(), novel_, c->volume_id, id, pos)) << what;
    } else if (op == 6) {
      std::string id = ids[pick(ids.size())];
      auto c = GetChapter(fs(), novel_, id);
      ASSERT_TRUE(c);
      std::string to = vols[pick(vols.size())].id;
      what = "move " + id + " to volume " + to;
      ASSERT_TRUE(MoveChapterToVolume(fs(), novel_, id, c->volume_id, to)) << what;
    } else if (op == 7) {
      what = "new volume";
      vols.push_back(MakeVolume("V" + std::to_string(step)));
    } else {
      std::string id = ids[pick(ids.size())];
      auto c = GetChapter(fs(), novel_, id);
      ASSERT_TRUE(c);
      c->title += "'";
      c->word_count += 3;
      what = "update " + id;
      ASSERT_TRUE(UpdateChapter(fs(), *c)) << what;
      ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);

    testing_support::ColdStore cold_store(root_);
    ASSERT_TRUE(cold_store);
    auto cold = ListChapters(*cold_store, novel_);
    ASSERT_TRUE(cold);
    ASSERT_EQ(cold->size(), ids.size());
    ExpectPlacesOf(fs(), novel_, *cold);
    int64_t words = 0;
    for (const auto& c : *cold) {
      words += c.word_count;
      auto warm = GetChapter(fs(), novel_, c.id);
      ASSERT_TRUE(warm);
      ASSERT_EQ(warm->index, c.index) << c.title;
      auto at = GetChapterByIndex(fs(), novel_, c.index);
      ASSERT_TRUE(at);
      ASSERT_EQ(at->id, c.id);
    }
    auto n = GetNovel(fs(), novel_);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->actual_chapter_count, static_cast<int64_t>(cold->size()));
    ASSERT_EQ(n->actual_word_count, words);
  }
  auto warm = ListChapters(fs(), novel_);
  ASSERT_TRUE(warm);
  EXPECT_EQ(Dump(*warm), ColdListing());
}

// ---- the chapter edit ----

class ChapterEditTest : public ChapterIndexTest {
 protected:
  void SetUp() override {
    ChapterIndexTest::SetUp();
    vol_ = MakeVolume("A");
    ch_ = Make("题", vol_.id, "旧的正文");
    ASSERT_TRUE(RefreshNovelStats(fs(), novel_));
  }
  size_t Snapshots() {
    auto list = ListSnapshots(fs(), novel_, ch_.id);
    return list ? list->size() : 0;
  }
  Volume vol_;
  Chapter ch_;
};

TEST_F(ChapterEditTest, KeepsTheOldTextAsTheRuleSays) {
  struct Case {
    const char* name;
    ChapterEdit::Keep keep;
    std::string text, title;
    size_t snapshots;
  };
  const Case cases[] = {
      {"same text and title", ChapterEdit::Keep::kWhenTextOrTitleChanges, "旧的正文", "题", 0},
      {"new title", ChapterEdit::Keep::kWhenTextOrTitleChanges, "旧的正文", "新题", 1},
      {"new title, text rule", ChapterEdit::Keep::kWhenTextChanges, "旧的正文", "新题", 0},
      {"new text", ChapterEdit::Keep::kWhenTextChanges, "新的正文更长", "题", 1},
      {"text emptied", ChapterEdit::Keep::kWhenTextChanges, "", "题", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChapterEdit edit;
    edit.keep = c.keep;
    edit.change = [&](Chapter& ch) {
      ch.content = c.text;
      ch.title = c.title;
      ch.word_count = CountWords(c.text);
      return util::Status{};
    };
    size_t before = Snapshots();
    auto written = EditChapter(fs(), novel_, ch_.id, edit);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->index, 1);
    EXPECT_EQ(Snapshots() - before, c.snapshots);
    if (c.snapshots) {
      auto kept = ListSnapshots(fs(), novel_, ch_.id);
      EXPECT_EQ(kept->front().content, "旧的正文");
      EXPECT_EQ(kept->front().word_count, 4);
    }
    // The totals follow the text written.
    auto n = GetNovel(fs(), novel_);
    EXPECT_EQ(n->actual_word_count, CountWords(c.text));
    // Back to the first text for the next case, without a snapshot.
    ChapterEdit back;
    back.keep = ChapterEdit::Keep::kWhenTextChanges;
    back.change = [](Chapter& ch) {
      ch.content = "旧的正文";
      ch.title = "题";
      ch.word_count = 4;
      return util::Status{};
    };
    ASSERT_TRUE(EditChapter(fs(), novel_, ch_.id, back));
  }
}

TEST_F(ChapterEditTest, ARefusedChangeOrARequiredSnapshotThatFailsWritesNothing) {
  std::string file = ChapterFile(vol_.id, ch_.id);
  std::string before = ReadAll(file);
  ChapterEdit refused;
  refused.change = [](Chapter& ch) {
    ch.content = "不该写下";
    return util::Status(util::Fail("refused"));
  };
  auto r = EditChapter(fs(), novel_, ch_.id, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(Snapshots(), 0u);

  // The snapshots folder cannot be made: a file stands in its place.
  std::string snaps = VolumeDir(vol_.id) + "/chapters/" + ch_.id + "/snapshots";
  fsys::remove_all(snaps);
  WriteInPlace(snaps, "");
  ChapterEdit edit;
  edit.change = [](Chapter& ch) {
    ch.content = "新的";
    ch.word_count = 2;
    return util::Status{};
  };
  edit.keep_must_succeed = true;
  ASSERT_FALSE(EditChapter(fs(), novel_, ch_.id, edit));
  EXPECT_EQ(ReadAll(file), before);
  // Passed over when it is not required: the text is written.
  edit.keep_must_succeed = false;
  auto w = EditChapter(fs(), novel_, ch_.id, edit);
  ASSERT_TRUE(w);
  EXPECT_EQ(GetChapter(fs(), novel_, ch_.id)->content, "新的");
}

TEST_F(ChapterEditTest, AMissingChapterFails) {
  ChapterEdit edit;
  auto r = EditChapter(fs(), novel_, "nope", edit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chapter not found: nope");
}

}  // namespace
}  // namespace filestore
