// Deletions of a novel, a volume or a chapter and moves of a chapter between volumes happen whole
// or not at all: each route runs once to learn its file calls, then once per call with that call
// failing (EIO, ENOSPC), each time on a fresh data folder. The outcome must agree with what is
// listed, the change must be whole or absent, nothing half made may be left, the other records
// must be intact, and all of it again after the store is opened anew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "filestore/assembly.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/chat_sessions.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/snapshots.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace filestore {
namespace {

using testing_support::FileCallRecorder;

// Two novels: "n1" with volumes "va" (chapters "a1", "a2", "a3"; "a2" with a skeleton and a
// snapshot) and "vb" (chapter "b1"), and "n2" with one chapter.
void MakeWorld(FileStore& fs) {
  for (const char* id : {"n1", "n2"}) {
    Novel n;
    n.id = id;
    n.title = std::string("书") + id;
    ASSERT_TRUE(CreateNovel(fs, n));
  }
  auto volume = [&](const std::string& novel, const std::string& id, const std::string& title) {
    Volume v;
    v.id = id;
    v.novel_id = novel;
    v.title = title;
    ASSERT_TRUE(CreateVolume(fs, v));
  };
  auto chapter = [&](const std::string& novel, const std::string& volume, const std::string& id) {
    Chapter c;
    c.id = id;
    c.novel_id = novel;
    c.volume_id = volume;
    c.title = "章" + id;
    c.content = "正文" + id;
    c.outline_volume_name = "旧卷名";
    ASSERT_TRUE(CreateChapter(fs, c, ""));
  };
  volume("n1", "va", "卷一");
  volume("n1", "vb", "卷二");
  volume("n2", "vc", "卷三");
  for (const char* id : {"a1", "a2", "a3"}) chapter("n1", "va", id);
  chapter("n1", "vb", "b1");
  chapter("n2", "vc", "c1");
  auto a2 = GetChapter(fs, "n1", "a2");
  ASSERT_TRUE(a2);
  ASSERT_TRUE(SaveSkeleton(fs, *a2, "骨架"));
  ASSERT_TRUE(CreateSnapshot(fs, "n1", "a2", "旧的正文", 4));
}

// Everything the store lists of every novel, read through the store (its memory included).
std::string Picture(FileStore& fs) {
  std::string out;
  auto novels = ListNovels(fs);
  if (!novels) return "novels: " + novels.error().message;
  std::vector<Novel> sorted = *novels;
  std::sort(sorted.begin(), sorted.end(), [](const Novel& a, const Novel& b) { return a.id < b.id; });
  for (const auto& n : sorted) {
    out += "novel " + n.id + " " + n.title + " volumes:";
    for (const auto& v : n.volume_orders) out += " " + v;
    out += "\n";
    auto vols = ListVolumes(fs, n.id);
    if (!vols) return out + "volumes: " + vols.error().message;
    for (const auto& v : *vols) {
      out += "  volume " + v.id + " " + v.title + " orders:";
      for (const auto& c : v.chapter_orders) out += " " + c;
      out += "\n";
    }
    auto chapters = ListChapters(fs, n.id);
    if (!chapters) return out + "chapters: " + chapters.error().message;
    for (const auto& l : *chapters) {
      auto c = GetChapter(fs, n.id, l.id);
      if (!c) return out + "chapter " + l.id + ": " + c.error().message;
      auto skeleton = GetSkeleton(fs, *c);
      auto snapshots = ListSnapshots(fs, n.id, l.id);
      out += "  chapter " + c->id + " #" + std::to_string(c->index) + " in " + c->volume_id + " " + c->title +
             " outline " + c->outline_volume_name + " text " + c->content + " skeleton " +
             (skeleton ? *skeleton : "-") + " snapshots " +
             (snapshots ? std::to_string(snapshots->size()) : snapshots.error().message) + "\n";
    }
  }
  return out;
}

// What a change may not leave: a hidden folder with something in it, a volume folder without
// "meta.md", a chapter folder without "content.md", a novel folder without "meta.md".
std::vector<std::string> HalfMade(const std::string& root) {
  namespace fsys = std::filesystem;
  std::vector<std::string> out;
  auto pending = [&](const fsys::path& p) {
    std::error_code ec;
    if (fsys::exists(p, ec) && !fsys::is_empty(p, ec)) out.push_back("pending change in " + p.string());
  };
  pending(fsys::path(root) / ".pending");
  std::error_code ec;
  for (const auto& n : fsys::directory_iterator(fsys::path(root) / "novels", ec)) {
    if (!fsys::exists(n.path() / "meta.md")) out.push_back("novel folder without meta.md: " + n.path().string());
    pending(n.path() / ".pending");
    std::error_code vec;
    for (const auto& v : fsys::directory_iterator(n.path() / "volumes", vec)) {
      if (!fsys::exists(v.path() / "meta.md")) out.push_back("volume folder without meta.md: " + v.path().string());
      std::error_code cec;
      for (const auto& c : fsys::directory_iterator(v.path() / "chapters", cec)) {
        if (!fsys::exists(c.path() / "content.md"))
          out.push_back("chapter folder without content.md: " + c.path().string());
      }
    }
  }
  return out;
}

// The world with records of one file each in "n1": the scene "s1", the character "k1", a
// conversation, and a conversation of no novel.
void MakeWorldWithRecords(FileStore& fs) {
  MakeWorld(fs);
  Scene scene;
  scene.id = "s1";
  scene.novel_id = "n1";
  scene.title = "渡口";
  ASSERT_TRUE(CreateScene(fs, scene));
  Asset asset;
  asset.id = "k1";
  asset.novel_id = "n1";
  asset.type = "character";
  asset.name = "林";
  ASSERT_TRUE(CreateAsset(fs, asset));
  // The conversations "t1" of "n1" and "t0" of no novel, under ids of their own.
  for (const char* novel : {"n1", ""}) {
    ChatSession session;
    session.novel_id = novel;
    session.title = std::string("问路") + novel;
    ASSERT_TRUE(CreateChatSession(fs, session));
    const std::string dir =
        *novel ? fs.GetNovelPath(novel) + "/chat_sessions" : fs.GetDataPath() + "/chat_sessions";
    ASSERT_TRUE(util::RemoveFile(dir + "/" + session.id + ".json"));
    session.id = *novel ? "t1" : "t0";
    ASSERT_TRUE(writeChatSession(dir + "/" + session.id + ".json", session));
  }
}

// Picture, with the records of one file each.
std::string PictureWithRecords(FileStore& fs) {
  std::string out = Picture(fs);
  auto scenes = ListScenes(fs, "n1");
  if (!scenes) return out + "scenes: " + scenes.error().message;
  for (const auto& s : *scenes) out += "scene " + s.id + " " + s.title + "\n";
  auto assets = ListAssets(fs, "n1");
  if (!assets) return out + "assets: " + assets.error().message;
  for (const auto& a : *assets) out += "asset " + a.id + " " + a.type + " " + a.name + "\n";
  for (const char* novel : {"n1", ""}) {
    auto sessions = ListChatSessions(fs, novel);
    if (!sessions) return out + "sessions: " + sessions.error().message;
    for (const auto& c : *sessions) out += "session " + c.id + " " + c.title + "\n";
  }
  return out;
}

struct Route {
  const char* name;
  std::function<util::Status(FileStore&)> run;
  // The world the route runs on, and what of it is compared.
  void (*world)(FileStore&) = MakeWorld;
  std::string (*picture)(FileStore&) = Picture;
};

const Route kDeletes[] = {
    {"chapter delete", [](FileStore& fs) { return DeleteChapter(fs, "n1", "a2"); }},
    {"volume delete", [](FileStore& fs) { return DeleteVolume(fs, "n1", "va"); }},
    {"novel delete", [](FileStore& fs) { return DeleteNovel(fs, "n1"); }},
};
const Route kSingleFileChanges[] = {
    {"scene delete", [](FileStore& fs) { return DeleteScene(fs, "n1", "s1"); }, MakeWorldWithRecords,
     PictureWithRecords},
    {"asset delete", [](FileStore& fs) { return DeleteAsset(fs, "n1", "k1"); }, MakeWorldWithRecords,
     PictureWithRecords},
    {"asset type change",
     [](FileStore& fs) -> util::Status {
       auto a = GetAsset(fs, "n1", "k1");
       if (!a) return util::Fail(a.error());
       a->type = "faction";
       return UpdateAsset(fs, *a);
     },
     MakeWorldWithRecords, PictureWithRecords},
    {"conversation delete", [](FileStore& fs) { return DeleteChatSession(fs, "n1", "t1"); },
     MakeWorldWithRecords, PictureWithRecords},
    {"conversation of no novel delete", [](FileStore& fs) { return DeleteChatSession(fs, "", "t0"); },
     MakeWorldWithRecords, PictureWithRecords},
};
const Route kMoves[] = {
    {"chapter move to another volume", [](FileStore& fs) { return MoveChapterToVolume(fs, "n1", "a2", "va", "vb"); }},
    {"chapter move to its own volume", [](FileStore& fs) { return MoveChapterToVolume(fs, "n1", "a1", "va", "va"); }},
};

class WholeChangeTest : public ::testing::Test {
 protected:
  // A run of the route with failing file calls: the outcome says which of the two pictures is
  // listed, running and after a restart, and the change is whole or absent. A removal left
  // unfinished waits out of sight for the next start; nothing else is left.
  static void ExpectWholeOrAbsent(const Route& route, std::unique_ptr<FileStore> fs, const std::string& root,
                                  const util::Status& st, const std::string& before, const std::string& after) {
    EXPECT_EQ(route.picture(*fs), st ? after : before) << (st ? "succeeded" : st.error().message);
    fs.reset();
    auto reopened = FileStore::Open(root);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(route.picture(**reopened), st ? after : before) << "after reopening";
    EXPECT_THAT(HalfMade(root), ::testing::IsEmpty());
  }
  // A fresh data folder with the world in it, and its store.
  std::unique_ptr<FileStore> Fresh(const std::string& root, void (*world)(FileStore&) = MakeWorld) {
    auto fs = FileStore::Open(root);
    EXPECT_TRUE(fs) << fs.error().message;
    if (!fs) return nullptr;
    world(**fs);
    return std::move(*fs);
  }

  void RunEveryFailure(const Route& route) {
    SCOPED_TRACE(route.name);
    // The route once without failures: the picture before and after it, and its file calls.
    const std::string ref_root = tmp_.Sub(std::string("ref-") + std::to_string(runs_++));
    auto ref = Fresh(ref_root, route.world);
    ASSERT_TRUE(ref);
    const std::string before = route.picture(*ref);
    std::vector<testing_support::FileAttempt> attempts;
    {
      FileCallRecorder rec;
      rec.TrackAttempts();
      ASSERT_TRUE(route.run(*ref));
      attempts = rec.Attempts(FileCallRecorder::Canonical(ref_root));
    }
    const std::string after = route.picture(*ref);
    ASSERT_NE(before, after);
    ASSERT_FALSE(attempts.empty());
    std::map<testing_support::FileOp, int> seen;
    for (const auto& attempt : attempts) {
      const int nth = ++seen[attempt.op];
      for (int err : {EIO, ENOSPC}) {
        SCOPED_TRACE(testing::Message() << "failing " << attempt.stable << " (" << testing_support::FileOpName(attempt.op)
                                        << " #" << nth << "), errno " << err);
        const std::string root = tmp_.Sub("case-" + std::to_string(runs_++));
        auto fs = Fresh(root, route.world);
        ASSERT_TRUE(fs);
        util::Status st;
        {
          FileCallRecorder rec;
          rec.Fail(attempt.op, FileCallRecorder::Canonical(root), nth, FileCallRecorder::Repeat::kOnce, err);
          st = route.run(*fs);
        }
        ExpectWholeOrAbsent(route, std::move(fs), root, st, before, after);
      }
      // From this call on every call of its kind fails, the undos' too (as a disk that went away):
      // the next start settles the change one way or the other.
      SCOPED_TRACE(testing::Message() << "failing " << attempt.stable << " and every later call of its kind");
      const std::string root = tmp_.Sub("case-" + std::to_string(runs_++));
      auto fs = Fresh(root, route.world);
      ASSERT_TRUE(fs);
      util::Status st;
      {
        FileCallRecorder rec;
        rec.Fail(attempt.op, FileCallRecorder::Canonical(root), nth, FileCallRecorder::Repeat::kAlways, EIO);
        st = route.run(*fs);
      }
      fs.reset();
      auto reopened = FileStore::Open(root);
      ASSERT_TRUE(reopened) << reopened.error().message;
      const std::string settled = route.picture(**reopened);
      if (st) {
        EXPECT_EQ(settled, after);
      } else {
        EXPECT_THAT(settled, ::testing::AnyOf(before, after));
      }
      EXPECT_THAT(HalfMade(root), ::testing::IsEmpty());
    }
  }

  // Each call of the route failing together with each call that comes after it in the run where
  // the first one fails, its undo's calls included (a disk that fails twice in a row).
  void RunEveryPairOfFailures(const Route& route) {
    SCOPED_TRACE(route.name);
    const std::string ref_root = tmp_.Sub(std::string("ref-") + std::to_string(runs_++));
    auto ref = Fresh(ref_root, route.world);
    ASSERT_TRUE(ref);
    const std::string before = route.picture(*ref);
    std::vector<testing_support::FileAttempt> attempts;
    {
      FileCallRecorder rec;
      rec.TrackAttempts();
      ASSERT_TRUE(route.run(*ref));
      attempts = rec.Attempts(FileCallRecorder::Canonical(ref_root));
    }
    const std::string after = route.picture(*ref);
    std::map<testing_support::FileOp, int> seen;
    for (const auto& first : attempts) {
      const int first_nth = ++seen[first.op];
      // The calls tried while the first one fails.
      std::vector<testing_support::FileAttempt> tried;
      {
        const std::string root = tmp_.Sub("case-" + std::to_string(runs_++));
        auto fs = Fresh(root, route.world);
        ASSERT_TRUE(fs);
        FileCallRecorder rec;
        rec.TrackAttempts();
        rec.Fail(first.op, FileCallRecorder::Canonical(root), first_nth, FileCallRecorder::Repeat::kOnce, EIO);
        (void)route.run(*fs);
        tried = rec.Attempts(FileCallRecorder::Canonical(root));
      }
      size_t at = 0;
      for (int n = 0; at < tried.size(); ++at) {
        if (tried[at].op == first.op && ++n == first_nth) break;
      }
      for (size_t j = at + 1; j < tried.size(); ++j) {
        const auto& second = tried[j];
        // A call counts for every rule of its kind, the one the first rule fails included.
        int second_nth = 0;
        for (size_t k = 0; k <= j; ++k) second_nth += tried[k].op == second.op ? 1 : 0;
        SCOPED_TRACE(testing::Message() << "failing " << first.stable << " ("
                                        << testing_support::FileOpName(first.op) << " #" << first_nth << ") and then "
                                        << second.stable << " (" << testing_support::FileOpName(second.op) << " #"
                                        << second_nth << ")");
        const std::string root = tmp_.Sub("case-" + std::to_string(runs_++));
        auto fs = Fresh(root, route.world);
        ASSERT_TRUE(fs);
        util::Status st;
        {
          FileCallRecorder rec;
          rec.Fail(first.op, FileCallRecorder::Canonical(root), first_nth, FileCallRecorder::Repeat::kOnce, EIO);
          rec.Fail(second.op, FileCallRecorder::Canonical(root), second_nth, FileCallRecorder::Repeat::kOnce, EIO);
          st = route.run(*fs);
        }
        ExpectWholeOrAbsent(route, std::move(fs), root, st, before, after);
      }
    }
  }

  testing_support::DiskSyncsSkipped no_waits_for_the_disk_;
  testing_support::TempDir tmp_{"quillory-whole"};
  int runs_ = 0;
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

// Each route of a table is a test of its own, so that a run of the suite takes them side by side.
class RouteTest : public WholeChangeTest, public ::testing::WithParamInterface<Route> {};
std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

class DeletesHappenWholeOrNotAtAll : public RouteTest {};
TEST_P(DeletesHappenWholeOrNotAtAll, WhicheverFileCallFails) { RunEveryFailure(GetParam()); }
INSTANTIATE_TEST_SUITE_P(WholeChangeTest, DeletesHappenWholeOrNotAtAll, ::testing::ValuesIn(kDeletes),
                         RouteName);

// A delete of a record of one file, or an asset's type change, whose file call fails answers
// success exactly when the change stands, also for a store opened afresh.
class SingleFileChangesAreAnsweredByWhatStands : public RouteTest {};
TEST_P(SingleFileChangesAreAnsweredByWhatStands, WhicheverFileCallFails) { RunEveryFailure(GetParam()); }
INSTANTIATE_TEST_SUITE_P(WholeChangeTest, SingleFileChangesAreAnsweredByWhatStands,
                         ::testing::ValuesIn(kSingleFileChanges), RouteName);

// A type change whose calls fail twice (a write and its undo, a removal and its undo) answers
// success exactly when the new type stands, also for a store opened afresh.
TEST_F(WholeChangeTest, ATypeChangeIsAnsweredByWhatStandsWhenTwoCallsFail) {
  for (const auto& route : kSingleFileChanges) {
    if (std::string(route.name) == "asset type change") RunEveryPairOfFailures(route);
  }
}

class MovesHappenWholeOrNotAtAll : public RouteTest {};
TEST_P(MovesHappenWholeOrNotAtAll, WhicheverFileCallFails) { RunEveryFailure(GetParam()); }
INSTANTIATE_TEST_SUITE_P(WholeChangeTest, MovesHappenWholeOrNotAtAll, ::testing::ValuesIn(kMoves), RouteName);

// The orders of every novel, as "<novel>: <volume>[<chapters>] ..." lines.
std::string Orders(FileStore& fs) {
  std::string out;
  auto novels = ListNovels(fs);
  if (!novels) return "novels: " + novels.error().message;
  std::vector<Novel> sorted = *novels;
  std::sort(sorted.begin(), sorted.end(), [](const Novel& a, const Novel& b) { return a.id < b.id; });
  for (const auto& n : sorted) {
    out += n.id + ":";
    for (const auto& v : n.volume_orders) {
      auto vol = GetVolume(fs, n.id, v);
      out += " " + v + "[";
      if (vol) {
        for (size_t i = 0; i < vol->chapter_orders.size(); ++i)
          out += (i ? " " : "") + vol->chapter_orders[i];
      }
      out += "]";
    }
    out += "\n";
  }
  return out;
}

// What a cut leaves in a hidden folder, written as the store writes it (also by the build before
// this one: a writer may upgrade with a change left on disk), and what the next start makes of it.
TEST(PendingChangeTest, TheStartSettlesEachChangeLeftAndSaysSo) {
  struct Row {
    const char* name;
    const char* pending;  // the hidden folder, below the data folder
    const char* intent;   // "intent.json" as written (nullptr: none)
    const char* item;     // what the change took out of sight into "item", below the data folder
    const char* moved;    // a chapter's folder that the cut left moved: "<from> <to>", below the novels
    const char* orders;   // the orders after the start
    const char* logged;
    bool kept;  // the change stays for a later build
  };
  const char* const kWorld = "n1: va[a1 a2 a3] vb[b1]\nn2: vc[c1]\n";
  const Row rows[] = {
      {"a chapter delete cut after its commit", "novels/n1/.pending",
       R"({"at":1,"chapter":"a2","op":"chapter-delete","volume":"va"})", "novels/n1/volumes/va/chapters/a2",
       nullptr, "n1: va[a1 a3] vb[b1]\nn2: vc[c1]\n",
       "Finished an interrupted chapter delete: chapter a2 of volume va in novel n1", false},
      {"a chapter delete cut before its commit", "novels/n1/.pending",
       R"({"at":1,"chapter":"a2","op":"chapter-delete","volume":"va"})", nullptr, nullptr, kWorld,
       "Took back an interrupted chapter delete: chapter a2 of volume va in novel n1", false},
      {"a volume delete cut after its commit", "novels/n1/.pending",
       R"({"at":1,"op":"volume-delete","volume":"vb"})", "novels/n1/volumes/vb", nullptr,
       "n1: va[a1 a2 a3]\nn2: vc[c1]\n", "Finished an interrupted volume delete: volume vb in novel n1",
       false},
      {"a novel delete cut after its commit", ".pending", R"({"novel":"n2","op":"novel-delete"})",
       "novels/n2", nullptr, "n1: va[a1 a2 a3] vb[b1]\n", "Finished an interrupted novel delete: novel n2",
       false},
      {"a novel delete cut before its commit", ".pending", R"({"novel":"n2","op":"novel-delete"})", nullptr,
       nullptr, kWorld, "Took back an interrupted novel delete: novel n2", false},
      {"a chapter move cut after its commit", "novels/n1/.pending",
       R"({"at":0,"chapter":"a1","from":"va","from_title":"旧卷名","had":false,"op":"chapter-move","to":"vb","to_title":"卷二"})",
       nullptr, "n1/volumes/va/chapters/a1 n1/volumes/vb/chapters/a1",
       "n1: va[a2 a3] vb[b1 a1]\nn2: vc[c1]\n",
       "Finished an interrupted chapter move: chapter a1 from volume va to volume vb in novel n1", false},
      {"a chapter move cut before its commit", "novels/n1/.pending",
       R"({"at":0,"chapter":"a1","from":"va","from_title":"旧卷名","had":false,"op":"chapter-move","to":"vb","to_title":"卷二"})",
       nullptr, nullptr, kWorld,
       "Took back an interrupted chapter move: chapter a1 from volume va to volume vb in novel n1", false},
      {"a change cut before its intent lasted", "novels/n1/.pending", nullptr, nullptr, nullptr, kWorld,
       "Removed a change cut before it began: ", false},
      {"a change of a kind this build does not know", "novels/n1/.pending",
       R"({"chapter":"a2","op":"chapter-split"})", "novels/n1/volumes/va/chapters/a2", nullptr,
       "n1: va[a1 a2 a3] vb[b1]\nn2: vc[c1]\n", "its intent is of no known kind", true},
  };
  testing_support::TempDir tmp("quillory-pending");
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    namespace fsys = std::filesystem;
    const std::string root = tmp.Sub("data-" + std::to_string(run++));
    {
      auto fs = FileStore::Open(root);
      ASSERT_TRUE(fs);
      MakeWorld(**fs);
    }
    const fsys::path change = fsys::path(root) / row.pending / "3f1c2a9e-0000-4000-8000-000000000001";
    fsys::create_directories(change);
    if (row.intent) std::ofstream(change / "intent.json") << row.intent;
    if (row.item) fsys::rename(fsys::path(root) / row.item, change / "item");
    if (row.moved) {
      const std::string moved = row.moved;
      const std::string from = moved.substr(0, moved.find(' ')), to = moved.substr(moved.find(' ') + 1);
      fsys::rename(fsys::path(root) / "novels" / from, fsys::path(root) / "novels" / to);
    }
    testing_support::StderrCapture log;
    auto fs = FileStore::Open(root);
    ASSERT_TRUE(fs) << fs.error().message;
    EXPECT_EQ(Orders(**fs), row.orders);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(row.logged));
    EXPECT_EQ(fsys::exists(change), row.kept);
    if (!row.kept) {
      EXPECT_THAT(HalfMade(root), ::testing::IsEmpty());
    }
  }
}

// Each change writes its intent as the build before this one wrote it (a start of either build
// settles what the other left).
TEST(PendingChangeTest, EachChangeWritesItsIntentAsBefore) {
  struct Row {
    const char* name;
    std::function<util::Status(FileStore&)> run;
    const char* intent;
  };
  const Row rows[] = {
      {"chapter delete", [](FileStore& fs) { return DeleteChapter(fs, "n1", "a2"); },
       R"({"at":1,"chapter":"a2","op":"chapter-delete","volume":"va"})"},
      {"volume delete", [](FileStore& fs) { return DeleteVolume(fs, "n1", "vb"); },
       R"({"at":1,"op":"volume-delete","volume":"vb"})"},
      {"novel delete", [](FileStore& fs) { return DeleteNovel(fs, "n2"); },
       R"({"novel":"n2","op":"novel-delete"})"},
      {"chapter move", [](FileStore& fs) { return MoveChapterToVolume(fs, "n1", "a1", "va", "vb"); },
       R"({"at":0,"chapter":"a1","from":"va","from_title":"旧卷名","had":false,"op":"chapter-move","to":"vb","to_title":"卷二"})"},
  };
  testing_support::TempDir tmp("quillory-pending");
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fs = FileStore::Open(tmp.Sub("data-" + std::to_string(run++)));
    ASSERT_TRUE(fs);
    MakeWorld(**fs);
    std::vector<std::string> intents;
    {
      FileCallRecorder rec;
      // The intent as it is renamed into place, before the change goes on.
      rec.AfterRename([&](const testing_support::FileCall& call) {
        if (!call.to.ends_with("/intent.json")) return;
        std::ifstream in(call.to, std::ios::binary);
        intents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      });
      ASSERT_TRUE(row.run(**fs));
    }
    EXPECT_THAT(intents, ::testing::ElementsAre(row.intent));
  }
}

// Sessions that a session creation left in the folder of a novel deleted meanwhile go when the
// store opens and the deletion is recorded; a novel's folder that holds more than sessions, or
// whose deletion is not recorded (a sync tool that has not brought its "meta.md" yet), stays.
TEST(GoneNovelSessionsTest, TheOpeningRemovesTheSessionsOfANovelWhoseDeletionIsRecorded) {
  testing_support::TempDir tmp("quillory-whole");
  const std::string root = tmp.Sub("data");
  {
    auto fs = FileStore::Open(root);
    ASSERT_TRUE(fs);
    MakeWorld(**fs);
    ChatSession s;
    s.novel_id = "n1";
    ASSERT_TRUE(CreateChatSession(**fs, s));
  }
  auto put = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(util::MakeDirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(util::WriteFileAtomic(path, text));
  };
  put(root + "/novels/gone/chat_sessions/s.json", R"({"id":"s","novel_id":"gone","title":"t","messages":[]})");
  put(root + "/.pending/p/intent.json", R"({"op":"novel-delete","novel":"gone"})");
  put(root + "/novels/damaged/chat_sessions/s.json", R"({"id":"s","novel_id":"damaged","title":"t","messages":[]})");
  put(root + "/novels/damaged/volumes/v/chapters/c/content.md", "---\nid: c\n---\n正文\n");
  put(root + "/novels/arriving/chat_sessions/s.json", R"({"id":"s","novel_id":"arriving","title":"t","messages":[]})");
  auto fs = FileStore::Open(root);
  ASSERT_TRUE(fs);
  EXPECT_FALSE(util::PathExists(root + "/novels/gone"));
  EXPECT_TRUE(util::PathExists(root + "/novels/damaged/chat_sessions/s.json"));
  EXPECT_TRUE(util::PathExists(root + "/novels/arriving/chat_sessions/s.json"));
  auto kept = ListChatSessions(**fs, "n1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

TEST(GoneNovelSessionsTest, NoSessionIsMadeForANovelThatIsNotThere) {
  testing_support::TempDir tmp("quillory-whole");
  const std::string root = tmp.Sub("data");
  auto fs = FileStore::Open(root);
  ASSERT_TRUE(fs);
  ChatSession s;
  s.novel_id = "nope";
  auto st = CreateChatSession(**fs, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "novel not found: nope");
  EXPECT_FALSE(util::PathExists(root + "/novels/nope"));
}

}  // namespace
}  // namespace filestore
