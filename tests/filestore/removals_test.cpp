// Every removal that a later answer reports as done lasts before its answer: the folder that held
// the removed entry is synced, so that a power cut cannot bring it back (an asset listed twice, a
// deleted chapter or snapshot back in its place).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "filestore/assembly.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/chat_sessions.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

using ::testing::IsEmpty;
using testing_support::FileCall;
using testing_support::FileCallRecorder;

// The makers are lambdas inside a TEST_F body, which is a class derived from this one. C++ lets
// such code reach a protected base member only through its own class, not through a RemovalTest&,
// so the names they use are made public here.
class RemovalTest : public testing_support::NovelTest {
 public:
  // For the cases' makers.
  using NovelTest::fs;
  using NovelTest::MakeVolume;
  using NovelTest::novel_;
  using NovelTest::NovelDir;

  // The chapter is returned after CreateChapter has had it, because the callers need the id that
  // is not set here. EXPECT is used since a fatal ASSERT cannot stand in a function that returns a
  // value.
  Chapter MakeChapter(const std::string& volume_id) {
    Chapter c;
    c.novel_id = novel_;
    c.volume_id = volume_id;
    c.title = "第一章";
    c.content = "正文";
    EXPECT_TRUE(CreateChapter(fs(), c, ""));
    return c;
  }
  // The only file in a folder.
  static std::string OnlyFileIn(const std::string& dir) {
    // An empty folder gives an empty string, which the loop over the cases refuses before it
    // removes anything. A folder that does not exist throws.
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) found = e.path().string();
    return found;
  }
};

TEST_F(RemovalTest, TheFolderOfWhatIsRemovedIsSyncedBeforeTheAnswer) {
  struct Case {
    const char* name;
    // Makes the record and gives the path that the removal takes away, and the removal.
    std::function<std::string(RemovalTest&, std::function<util::Status()>&)> make;
  } cases[] = {
      {"asset whose type changes",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         Asset a;
         a.novel_id = t.novel_;
         a.type = "character";
         a.name = "林";
         EXPECT_TRUE(CreateAsset(t.fs(), a));
         // The asset is captured by value because the removal runs after the maker has returned;
         // `mutable` lets it change the type on its own copy.
         remove = [&t, a]() mutable {
           a.type = "location";
           return UpdateAsset(t.fs(), a);
         };
         // The path is built with the old type, "character". After the update the asset belongs
         // under "location", so this is the place that must be empty.
         return GetAssetPath(t.fs(), t.novel_, "character", a.id);
       }},
      {"deleted asset",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         Asset a;
         a.novel_id = t.novel_;
         a.type = "item";
         a.name = "剑";
         EXPECT_TRUE(CreateAsset(t.fs(), a));
         remove = [&t, a] { return DeleteAsset(t.fs(), t.novel_, a.id); };
         return GetAssetPath(t.fs(), t.novel_, "item", a.id);
       }},
      {"deleted chapter",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         Volume v = t.MakeVolume("卷");
         Chapter c = t.MakeChapter(v.id);
         remove = [&t, c] { return DeleteChapter(t.fs(), t.novel_, c.id); };
         return GetChapterPath(t.fs(), t.novel_, v.id, c.id);
       }},
      {"deleted snapshot",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         Volume v = t.MakeVolume("卷");
         Chapter c = t.MakeChapter(v.id);
         auto s = CreateSnapshot(t.fs(), t.novel_, c.id, "旧的正文", 4);
         EXPECT_TRUE(s);
         // When creation fails the id stays empty instead of being read from a failed result; the
         // EXPECT above has already recorded the failure.
         std::string id = s ? s->id : "";
         remove = [&t, c, id] { return DeleteSnapshot(t.fs(), t.novel_, c.id, id); };
         // A snapshot's file is named by its time and not by its id, so it is found as the single
         // file of a chapter made just for this case.
         return OnlyFileIn(GetSnapshotsPath(t.fs(), t.novel_, v.id, c.id));
       }},
      {"deleted scene",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         Scene s;
         s.novel_id = t.novel_;
         s.title = "雨夜";
         s.content = "雨";
         EXPECT_TRUE(CreateScene(t.fs(), s));
         remove = [&t, s] { return DeleteScene(t.fs(), t.novel_, s.id); };
         return GetScenePath(t.fs(), t.novel_, s.id);
       }},
      {"deleted volume",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         Volume v = t.MakeVolume("卷");
         // The chapter gives the volume's folder contents, so the removal has to deal with a
         // filled folder.
         t.MakeChapter(v.id);
         remove = [&t, v] { return DeleteVolume(t.fs(), t.novel_, v.id); };
         return GetVolumePath(t.fs(), t.novel_, v.id);
       }},
      {"deleted chat session",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         ChatSession s;
         s.novel_id = t.novel_;
         s.title = "对话";
         EXPECT_TRUE(CreateChatSession(t.fs(), s));
         remove = [&t, s] { return DeleteChatSession(t.fs(), t.novel_, s.id); };
         // This works as long as no other case here makes a chat session in the shared novel.
         return OnlyFileIn(GetChatSessionsPath(t.fs(), t.novel_));
       }},
      {"deleted novel",
       [](RemovalTest& t, std::function<util::Status()>& remove) {
         // This case deletes a novel of its own and leaves novel_, which the other cases use, in
         // place.
         Novel n;
         n.title = "另一本";
         EXPECT_TRUE(CreateNovel(t.fs(), n));
         remove = [&t, n] { return DeleteNovel(t.fs(), n.id); };
         return t.NovelDir(n.id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<util::Status()> remove;
    const std::string gone = c.make(*this, remove);
    // Without these two checks a wrong path would pass the later test that it is gone. As fatal
    // assertions they end the whole test, not just the current case.
    ASSERT_FALSE(gone.empty());
    ASSERT_TRUE(std::filesystem::exists(gone)) << gone;
    // The recorder starts after the record is made, so the calls that created it do not mix with
    // those of the removal.
    FileCallRecorder rec;
    ASSERT_TRUE(remove());
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
    // Removed in place, or renamed out of sight first (and removed there).
    bool renamed_away = false;
    for (const auto& call : rec.Calls()) {
      if (call.kind == FileCall::Kind::kRename && call.path == FileCallRecorder::Canonical(gone)) renamed_away = true;
    }
    // A file goes by unlink and a folder by rmdir; adding both counts spares each case from saying
    // which kind it removes.
    EXPECT_TRUE(renamed_away ||
                rec.Count(FileCall::Kind::kUnlink, gone) + rec.Count(FileCall::Kind::kRmdir, gone) >= 1);
    // The check covers the whole store below root_, so any other folder the removal changed must
    // be synced as well, such as the one that receives a renamed entry.
    EXPECT_THAT(rec.Unsynced(root_), IsEmpty());
  }
}

}  // namespace
}  // namespace filestore
