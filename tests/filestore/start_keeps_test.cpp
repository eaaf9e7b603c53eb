// The opening of the store removes or changes only what a change of the store left and can name;
// whatever else it finds it keeps, and it says in one line what it did or kept. Each row plants
// what a writer, another program or a cut leaves in a data folder, opens the store on it, and
// looks at what is there afterwards and at the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/capture.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

// A data folder with the novel "n" (volume "v", chapter "c", totals in line), a faction "a" of it,
// and a folder outside the data folder that holds the writer's other files.
struct World {
  // Members are built in this order, and the initializers of root and outside call tmp.Sub, so tmp
  // has to stay first. The store pointer comes last and is therefore destroyed first, while the
  // strings and the temporary folder object still exist.
  testing_support::TempDir tmp{"quillory-start-keeps"};
  std::string root = tmp.Sub("data");
  std::string outside = tmp.Sub("outside");
  std::unique_ptr<FileStore> fs;

  std::string Novel() const { return root + "/novels/n"; }
  std::string Chapters() const { return Novel() + "/volumes/v/chapters"; }
  std::string Assets() const { return Novel() + "/assets"; }

  // The fatal assertions need a void return and only leave the function they stand in, so a failed
  // step here doesn't stop the test by itself. Callers wrap this, Open and the plants in
  // ASSERT_NO_FATAL_FAILURE.
  void Make() {
    Open();
    filestore::Novel n;
    n.id = "n";
    n.title = "书";
    ASSERT_TRUE(CreateNovel(*fs, n));
    Volume v;
    v.id = "v";
    v.novel_id = "n";
    v.title = "卷";
    ASSERT_TRUE(CreateVolume(*fs, v));
    Chapter c;
    c.id = "c";
    c.novel_id = "n";
    c.volume_id = "v";
    c.title = "章";
    c.content = "一二三";
    // The test counts the words itself and hands them in with the chapter. The three characters
    // give the 3 words that the row with the copied meta.md expects to find unchanged.
    c.word_count = CountWords(c.content);
    ASSERT_TRUE(CreateChapter(*fs, c, ""));
    // Brings the novel's totals to 1 chapter and 3 words before a row plants anything, so a later
    // difference comes from the plant or the opening.
    ASSERT_TRUE(RefreshNovelStats(*fs, "n"));
    Asset a;
    a.id = "a";
    a.novel_id = "n";
    a.type = "faction";
    a.name = "新名";
    ASSERT_TRUE(CreateAsset(*fs, a));
    Put(outside + "/x/text.md", "写下的字");
    // This makes outside/x look like a real pending delete of the live chapter c. If the opening
    // followed a link to this folder, it would have a change to carry out, and the loss of the
    // chapter or of text.md would show it.
    Put(outside + "/x/intent.json", R"({"op":"chapter-delete","volume":"v","chapter":"c","at":0})");
  }
  void Open() {
    // Drops the previous store before the same folder is opened again, so this World never holds
    // two at once. If the opening fails, fs stays null, and a check that uses *w.fs must not run.
    fs.reset();
    auto opened = FileStore::Open(root);
    ASSERT_TRUE(opened) << opened.error().message;
    fs = std::move(*opened);
  }
  static void Put(const std::string& path, const std::string& text) {
    // Makes the parent folder from everything before the last slash, so a plant may name folders
    // that don't exist yet. The path must contain a slash: without one, rfind gives npos and the
    // whole path would be made as a folder.
    ASSERT_TRUE(util::MakeDirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(util::WriteFileAtomic(path, text));
  }
  static std::string Read(const std::string& path) {
    auto t = util::ReadFile(path);
    // Any failed read becomes this marker instead of stopping the test, so a comparison with
    // expected text fails with a readable value.
    return t ? *t : std::string("<missing>");
  }
  static void Link(const std::string& target, const std::string& at) {
    ASSERT_TRUE(util::MakeDirs(at.substr(0, at.rfind('/'))));
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  static bool There(const std::string& path) {
    std::error_code ec;
    // Asks about the entry itself and doesn't follow a link, so a planted link counts as there
    // whatever its target is. That lets the link rows tell a kept link from a removed one.
    return fsys::symlink_status(path, ec).type() != fsys::file_type::not_found;
  }
  // The outside folder is as the writer left it.
  void ExpectOutsideWhole() const { EXPECT_EQ(Read(outside + "/x/text.md"), "写下的字"); }

  // The faction's older copy, as a type change cut short leaves it: the character it was, its
  // `updated_at` and its file older. `edit` then changes the newer copy's text as a hand edit.
  void PlantCopies(const std::function<void(std::string&)>& edit) {
    const std::string newer = Assets() + "/factions/a.md";
    std::string text = Read(newer);
    std::string old = text;
    for (auto [from, to] : {std::pair<std::string, std::string>{"name: 新名", "name: 旧名"},
                            {"type: faction", "type: character"}}) {
      const size_t at = old.find(from);
      // Without this stop, a text that lacks the line would pass npos to replace, which throws.
      ASSERT_NE(at, std::string::npos) << from;
      old.replace(at, from.size(), to);
    }
    const size_t at = old.find("updated_at: ");
    ASSERT_NE(at, std::string::npos);
    // Replaces from the key up to, but not including, the line break, so the next front matter
    // line stays on its own line.
    old.replace(at, old.find('\n', at) - at, "updated_at: \"2020-01-02T03:04:05Z\"");
    Put(Assets() + "/characters/a.md", old);
    if (edit) {
      // The older copy is already written from the unedited text, so the edit damages the faction
      // file alone.
      edit(text);
      Put(newer, text);
    }
    // Has to come after both writes, since each write sets a new file time. The older copy is
    // written after the faction file when there is no edit, and would otherwise look newer; a
    // whole hour also rules out equal times.
    fsys::last_write_time(Assets() + "/characters/a.md",
                          fsys::last_write_time(newer) - std::chrono::hours(1));
  }
  void ExpectBothCopies() const {
    EXPECT_NE(Read(Assets() + "/factions/a.md"), "<missing>");
    EXPECT_NE(Read(Assets() + "/characters/a.md"), "<missing>");
  }
};

// Counts matches that don't overlap, since each search starts behind the last match: "aa" occurs
// once in "aaa". The part must not be empty, or the search would never move on.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Row {
  const char* left;  // what a writer, another program or a cut leaves
  // Runs while the store from Make is still open, so a plant can use store calls as well as write
  // files directly.
  std::function<void(World&)> plant;
  // Runs after each of two openings, so it may only look and must hold both times.
  std::function<void(World&)> check;             // what the opening keeps or settles
  // A function and not a fixed string, because the expected line often holds paths of the
  // temporary folder, known only once the World exists.
  std::function<std::string(const World&)> log;  // a part of the one line it logs; nullptr: not looked at
};

TEST(StartKeeps, OnlyWhatTheStoreLeftIsMendedAndEachFindingIsLoggedOnce) {
  const Row rows[] = {
      {"chat sessions in a novel folder without meta.md, no deletion of it recorded (a sync tool)",
       [](World& w) { w.Put(w.root + "/novels/g1/chat_sessions/s.json", R"({"id":"s","title":"对话"})"); },
       [](World& w) {
         EXPECT_EQ(w.Read(w.root + "/novels/g1/chat_sessions/s.json"), R"({"id":"s","title":"对话"})");
       },
       [](const World& w) { return "Keeping the novel folder " + w.root + "/novels/g1: it has no meta.md"; }},
      {"chat sessions of a novel whose deletion is recorded, cut before its folder went",
       [](World& w) {
         w.Put(w.root + "/novels/g2/chat_sessions/s.json", R"({"id":"s"})");
         // The folder has the same shape as g1 in the row before; this record naming g2 is what
         // makes the difference between keeping and removing it.
         w.Put(w.root + "/.pending/p1/intent.json", R"({"op":"novel-delete","novel":"g2"})");
         w.Put(w.root + "/.pending/p1/item/meta.md", "---\nid: g2\ntitle: 旧书\n---\n");
       },
       [](World& w) {
         EXPECT_FALSE(w.There(w.root + "/novels/g2"));
         EXPECT_FALSE(w.There(w.root + "/.pending/p1"));
       },
       [](const World&) { return std::string("Removing the chat sessions of deleted novel g2"); }},
      {"a novel's .pending that is a link to a folder outside",
       [](World& w) { w.Link(w.outside, w.Novel() + "/.pending"); },
       [](World& w) {
         w.ExpectOutsideWhole();
         EXPECT_TRUE(w.There(w.Novel() + "/.pending"));
       },
       [](const World& w) { return w.Novel() + "/.pending is no folder"; }},
      {"the data folder's .pending that is a link to a folder outside",
       [](World& w) { w.Link(w.outside, w.root + "/.pending"); },
       [](World& w) {
         w.ExpectOutsideWhole();
         EXPECT_TRUE(w.There(w.root + "/.pending"));
       },
       [](const World& w) { return w.root + "/.pending is no folder"; }},
      {"a pending change that is a link to a folder outside",
       [](World& w) { w.Link(w.outside + "/x", w.Novel() + "/.pending/p2"); },
       [](World& w) {
         w.ExpectOutsideWhole();
         EXPECT_TRUE(w.There(w.Novel() + "/.pending/p2"));
         // The linked folder holds an intent to delete chapter c, so finding the chapter shows
         // that the intent was not carried out.
         EXPECT_TRUE(GetChapter(*w.fs, "n", "c"));
       },
       [](const World& w) { return w.Novel() + "/.pending/p2 is no folder"; }},
      {"a pending delete whose item is a link to a folder outside",
       [](World& w) {
         w.Put(w.Novel() + "/.pending/p3/intent.json",
               R"({"op":"chapter-delete","volume":"v","chapter":"gone","at":1})");
         w.Link(w.outside, w.Novel() + "/.pending/p3/item");
       },
       [](World& w) {
         // The pending entry goes, but its item is a link: removing it must take the link away and
         // not the files behind it.
         w.ExpectOutsideWhole();
         EXPECT_FALSE(w.There(w.Novel() + "/.pending/p3"));
       },
       nullptr},
      {"an asset in two type folders, its newer copy a hand edit with the opening --- broken",
       [](World& w) { w.PlantCopies([](std::string& t) { t.replace(0, 3, "-- "); }); },
       [](World& w) { w.ExpectBothCopies(); },
       [](const World& w) { return "cannot be placed in time: " + w.Assets() + "/factions/a.md"; }},
      {"an asset in two type folders, its newer copy a hand edit without the closing ---",
       [](World& w) { w.PlantCopies([](std::string& t) { t.erase(t.find("\n---\n") + 1, 4); }); },
       [](World& w) { w.ExpectBothCopies(); },
       [](const World& w) { return "cannot be placed in time: " + w.Assets() + "/factions/a.md"; }},
      {"an asset in two type folders, its newer copy a hand edit without updated_at",
       [](World& w) {
         w.PlantCopies([](std::string& t) {
           const size_t at = t.find("updated_at: ");
           t.erase(at, t.find('\n', at) + 1 - at);
         });
       },
       [](World& w) { w.ExpectBothCopies(); },
       [](const World& w) { return "cannot be placed in time: " + w.Assets() + "/factions/a.md"; }},
      {"an asset in two type folders, its newer copy a hand edit with a typo in its front matter",
       [](World& w) {
         // Goes in right after the opening --- line. The bracket is never closed, so the front
         // matter can't be parsed, and the expected message differs from the three rows above.
         w.PlantCopies([](std::string& t) { t.insert(t.find('\n') + 1, "description: [没有合上\n"); });
       },
       [](World& w) { w.ExpectBothCopies(); },
       [](const World& w) { return "cannot be read: " + w.Assets() + "/factions/a.md"; }},
      {"an asset in two type folders after a type change cut short", [](World& w) { w.PlantCopies(nullptr); },
       [](World& w) {
         EXPECT_FALSE(w.There(w.Assets() + "/characters/a.md"));
         auto a = GetAsset(*w.fs, "n", "a");
         ASSERT_TRUE(a) << a.error().message;
         // The older copy carries 旧名, so this name shows that the faction copy is the one that
         // survived.
         EXPECT_EQ(a->name, "新名");
       },
       [](const World& w) {
         return "Finished the type change of asset a: removed its older copy " + w.Assets() +
                "/characters/a.md";
       }},
      {"a chapter folder without content.md that holds a skeleton",
       [](World& w) { w.Put(w.Chapters() + "/k/skeleton.md", "骨架"); },
       [](World& w) { EXPECT_EQ(w.Read(w.Chapters() + "/k/skeleton.md"), "骨架"); },
       [](const World& w) {
         return "Keeping the chapter folder " + w.Chapters() + "/k: it has no content.md";
       }},
      {"a volume folder without meta.md that holds a chapter",
       [](World& w) { w.Put(w.Novel() + "/volumes/w/chapters/d/content.md", "---\nid: d\n---\n正文"); },
       [](World& w) {
         EXPECT_EQ(w.Read(w.Novel() + "/volumes/w/chapters/d/content.md"), "---\nid: d\n---\n正文");
       },
       [](const World& w) {
         return "Keeping the volume folder " + w.Novel() + "/volumes/w: it has no meta.md";
       }},
      {"a chapter folder that a cut create left, with an empty snapshots folder",
       [](World& w) { ASSERT_TRUE(util::MakeDirs(w.Chapters() + "/e/snapshots")); },
       [](World& w) { EXPECT_FALSE(w.There(w.Chapters() + "/e")); },
       [](const World&) {
         return std::string("Removed what interrupted creates left: 0 novel, 0 volume and 1 chapter");
       }},
      {"a chapter save cut before the novel's totals were written (its novel marked)",
       [](World& w) {
         auto c = GetChapter(*w.fs, "n", "c");
         ASSERT_TRUE(c);
         c->content = "一二三四五六七";
         c->word_count = CountWords(c->content);
         // The mark is set before the chapter is written, so a cut between the two steps would
         // still leave the novel marked. The chapter then has 7 words while the totals still say
         // 3, and the opening has to bring them to 7.
         w.Put(w.Novel() + "/.totals-stale", "");
         ASSERT_TRUE(writeChapterContent(*w.fs, *c));
       },
       [](World& w) {
         auto n = GetNovel(*w.fs, "n");
         ASSERT_TRUE(n);
         EXPECT_EQ(n->actual_chapter_count, 1);
         EXPECT_EQ(n->actual_word_count, 7);
       },
       [](const World&) { return std::string("Refreshed the totals of novel n: chapters 1, words 7"); }},
      {"a copy of the novel's meta.md and its mark alone in another novel folder (a sync tool's copy)",
       [](World& w) {
         // The copied record still says id n although its folder is n-copy, and only the copy is
         // marked. The totals of the real novel must stay at 1 and 3, and the copy must stay equal
         // to the original.
         w.Put(w.root + "/novels/n-copy/meta.md", w.Read(w.Novel() + "/meta.md"));
         w.Put(w.root + "/novels/n-copy/.totals-stale", "");
       },
       [](World& w) {
         auto n = GetNovel(*w.fs, "n");
         ASSERT_TRUE(n);
         EXPECT_EQ(n->actual_chapter_count, 1);
         EXPECT_EQ(n->actual_word_count, 3);
         EXPECT_EQ(w.Read(w.root + "/novels/n-copy/meta.md"), w.Read(w.Novel() + "/meta.md"));
       },
       [](const World& w) {
         return "Warning: the folder " + w.root + "/novels/n-copy holds the record of novel n: its totals are left as they are";
       }},
      {"a writer's file in a chapter folder named like an earlier build's temporary file",
       [](World& w) { w.Put(w.Chapters() + "/c/.notes.tmp-2024-05", "笔记"); },
       [](World& w) { EXPECT_EQ(w.Read(w.Chapters() + "/c/.notes.tmp-2024-05"), "笔记"); }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.left);
    // A new World for each row keeps one row's leavings out of the next.
    World w;
    ASSERT_NO_FATAL_FAILURE(w.Make());
    ASSERT_NO_FATAL_FAILURE(row.plant(w));
    std::string log;
    {
      // The inner block limits the capture to this one opening: the text is taken before the
      // capture ends, and messages from the checks below are not caught in it.
      testing_support::StderrCapture capture;
      ASSERT_NO_FATAL_FAILURE(w.Open());
      log = capture.Text();
    }
    // Not wrapped, so a fatal failure inside a check ends that check only, and the log is still
    // looked at.
    row.check(w);
    if (row.log) {
      // Exactly one match is wanted, so a finding that is logged twice fails just like one that is
      // not logged.
      EXPECT_EQ(Occurrences(log, row.log(w)), 1u) << "looked for: " << row.log(w) << "\nlog:\n" << log;
    }
    // What it kept stays kept at the next opening too.
    ASSERT_NO_FATAL_FAILURE(w.Open());
    row.check(w);
    w.ExpectOutsideWhole();
  }
}

}  // namespace
}  // namespace filestore
