#include "filestore/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>

#include "filestore/chapter_index.h"
#include "filestore/frontmatter.h"
#include "util/fileio.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/store_fixture.h"
#include "support/wait.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class AssetStoreTest : public testing_support::AssetTest {
 protected:
  std::string AssetsDir() const { return root_ + "/novels/" + novel_ + "/assets"; }

  // Writes a hand-made asset file (as older versions or other tools left them).
  void WriteRaw(const std::string& folder, const std::string& id, const std::string& text) {
    fsys::create_directories(AssetsDir() + "/" + folder);
    std::ofstream(AssetsDir() + "/" + folder + "/" + id + ".md") << text;
  }

  std::string ReadRaw(const std::string& folder, const std::string& id) {
    auto t = util::ReadFile(AssetsDir() + "/" + folder + "/" + id + ".md");
    return t ? *t : std::string();
  }

};

TEST_F(AssetStoreTest, TypesAreFiledByFolder) {
  struct Case {
    std::string type;
    std::string folder;
  };
  const Case cases[] = {{"character", "characters"}, {"faction", "factions"},       {"location", "locations"},
                        {"item", "items"},           {"quest", "quests"},           {"background", "backgrounds"},
                        {"setting", "others"},       {"Character", "others"},       {"", "others"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Asset a = MakeAsset(c.type, "n-" + c.type);
    EXPECT_TRUE(util::PathExists(AssetsDir() + "/" + c.folder + "/" + a.id + ".md"));
    auto got = GetAsset(*fs_, novel_, a.id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->name, "n-" + c.type);
  }
  auto all = ListAssets(*fs_, novel_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), std::size(cases));
  // A type outside the table lists the whole "others" folder, each asset with its own type.
  auto plot = ListAssets(*fs_, novel_, "plot");
  ASSERT_TRUE(plot);
  ASSERT_EQ(plot->size(), 3u);
  for (const auto& a : *plot) {
    if (a.name == "n-") {
      EXPECT_EQ(a.type, "plot");  // a file without a type takes the type listed
    } else {
      EXPECT_THAT(a.type, ::testing::AnyOf("setting", "Character"));
    }
  }
  // Listed with all types, the asset without a type keeps an empty one; its file has no type key.
  for (const auto& a : *all) {
    if (a.name == "n-") {
      EXPECT_EQ(a.type, "");
      EXPECT_EQ(ReadRaw("others", a.id).find("\ntype:"), std::string::npos);
    }
  }
}

TEST_F(AssetStoreTest, CreateMakesOnlyTheAssetFolders) {
  MakeAsset("item", "sword");
  EXPECT_TRUE(util::IsDir(AssetsDir() + "/items"));
  std::vector<std::string> novel_entries;
  for (const auto& e : fsys::directory_iterator(root_ + "/novels/" + novel_)) {
    novel_entries.push_back(e.path().filename().string());
  }
  EXPECT_THAT(novel_entries, UnorderedElementsAre("assets", "meta.md"));
}

// An older copy whose removal cannot be made to last is said: the edit that removes it fails, and
// the store's opening logs it.
TEST_F(AssetStoreTest, AnOlderCopyWhoseRemovalDoesNotLastIsSaid) {
  for (bool at_open : {false, true}) {
    SCOPED_TRACE(at_open ? "at open" : "at the next edit");
    Asset a = MakeAsset("character", "new");
    std::string text = Read(AssetsDir() + "/characters/" + a.id + ".md");
    const size_t at = text.find("type: character");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 15, "type: faction");
    WriteRaw("factions", a.id, text);
    fsys::last_write_time(AssetsDir() + "/factions/" + a.id + ".md",
                          fsys::last_write_time(AssetsDir() + "/characters/" + a.id + ".md") - std::chrono::hours(1));
    testing_support::FileCallRecorder rec;
    const std::string folder = testing_support::FileCallRecorder::Canonical(AssetsDir() + "/factions");
    rec.FailFsync([folder](const std::string& p) { return p == folder; });
    if (at_open) {
      testing_support::StderrCapture log;
      fs_.reset();  // the restart: the folder has one store at a time
      auto reopened = FileStore::Open(root_);
      ASSERT_TRUE(reopened) << reopened.error().message;
      fs_ = std::move(*reopened);
      EXPECT_THAT(log.Text(), HasSubstr("Warning: failed to remove an older copy of an asset: fsync "));
    } else {
      // The edit stands (it is the newer copy); the older one is put back, said, and known.
      Asset edit = a;
      edit.description = "改过";
      testing_support::StderrCapture log;
      ASSERT_TRUE(UpdateAsset(*fs_, edit));
      EXPECT_THAT(log.Text(), HasSubstr("Warning: an older copy of asset " + a.id +
                                        " stays until the next write or start: fsync "));
      EXPECT_TRUE(fsys::exists(AssetsDir() + "/factions/" + a.id + ".md"));
      auto read = GetAsset(*fs_, novel_, a.id);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->description, "改过");
    }
    EXPECT_EQ(rec.Failures(), 1u);
  }
}

// The asset pipeline and the agent's tools create assets on their own threads: one for a novel
// that is not there (deleted meanwhile, or never made) fails and brings no folder back.
TEST_F(AssetStoreTest, CreateForANovelThatIsNotThereMakesNothing) {
  ASSERT_TRUE(DeleteNovel(*fs_, novel_));
  for (const std::string& id : {novel_, util::GenerateID()}) {
    Asset a;
    a.novel_id = id;
    a.type = "character";
    a.name = "林";
    auto st = CreateAsset(*fs_, a);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNovelNotFound(st.error(), id)) << st.error().message;
    EXPECT_FALSE(fsys::exists(root_ + "/novels/" + id));
  }
}

TEST_F(AssetStoreTest, TypeChangeMovesFileAndKeepsIdentity) {
  Asset a = MakeAsset("character", "Lan");
  a.current_status = "wounded";
  ASSERT_TRUE(UpdateAsset(*fs_, a));
  Asset changed = a;
  changed.type = "faction";
  changed.created_at = util::Time();  // the stored creation time wins
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(UpdateAsset(*fs_, changed));
  EXPECT_FALSE(util::PathExists(AssetsDir() + "/characters/" + a.id + ".md"));
  EXPECT_TRUE(util::PathExists(AssetsDir() + "/factions/" + a.id + ".md"));
  auto got = GetAsset(*fs_, novel_, a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "faction");
  EXPECT_EQ(got->created_at.Unix(), a.created_at.Unix());
  EXPECT_GT(got->updated_at.Unix(), a.created_at.Unix());
  EXPECT_EQ(got->current_status, "wounded");
}

// A listing while an asset's type changes shows it exactly once, with its old or its new type:
// also when the change runs whole between the listing's reads of two type folders (the new file
// made in a folder read already, the old one taken from a folder read next), and when the listing
// reads both files while the new one is in place and the old one not yet gone.
TEST_F(AssetStoreTest, AListingWhileATypeChangesShowsTheAssetOnce) {
  enum class Pause {
    kListingAfterFirstFolder,  // the listing, once it read its first folder; the change runs whole
    kChangeAfterNewFile,       // the change, once its new file is in place; the listing runs
  };
  struct Case {
    const char* name;
    std::string from, to;
    std::string listed;  // the type listed ("" for all)
    Pause pause;
    std::vector<std::string> shown;  // the types the asset is listed with
  };
  const Case cases[] = {
      {"into a folder read already", "faction", "character", "", Pause::kListingAfterFirstFolder, {"character"}},
      {"out of a folder read already", "character", "faction", "", Pause::kListingAfterFirstFolder, {"faction"}},
      {"into the listed type, read already", "faction", "character", "character", Pause::kListingAfterFirstFolder,
       {"character"}},
      {"both files read", "character", "faction", "", Pause::kChangeAfterNewFile, {"faction"}},
      {"both files read, back into the first folder", "faction", "character", "", Pause::kChangeAfterNewFile,
       {"character"}},
  };
  MakeAsset("character", "旁人");
  MakeAsset("faction", "旁门");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asset a = MakeAsset(c.from, "移");
    Asset changed = a;
    changed.type = c.to;
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, go = false, listing_waits = false;
    auto pause_here = [&] {
      std::unique_lock<std::mutex> g(mu);
      paused = true;
      cv.notify_all();
      cv.wait(g, [&] { return go; });
    };
    auto wait_for = [&](const bool& what) {
      std::unique_lock<std::mutex> g(mu);
      return cv.wait_for(g, testing_support::kWaitLimit, [&] { return what; });
    };
    auto let_go = [&] {
      std::lock_guard<std::mutex> g(mu);
      go = true;
      cv.notify_all();
    };
    util::Result<std::vector<Asset>> listing = std::vector<Asset>{};
    std::atomic<bool> listed{false};
    auto list = [&] {
      listing = ListAssets(*fs_, novel_, c.listed);
      listed = true;
      std::lock_guard<std::mutex> g(mu);
      cv.notify_all();
    };
    if (c.pause == Pause::kListingAfterFirstFolder) {
      fs_->SetTestHook([&](FileStore::TestPoint p) {
        if (p != FileStore::TestPoint::kAssetFolderListed) return;
        {
          std::lock_guard<std::mutex> g(mu);
          if (paused) return;
        }
        pause_here();
      });
      std::thread lister(list);
      ASSERT_TRUE(wait_for(paused));
      ASSERT_TRUE(UpdateAsset(*fs_, changed));
      let_go();
      lister.join();
    } else {
      testing_support::FileCallRecorder rec;
      const std::string new_file = testing_support::FileCallRecorder::Canonical(
          AssetsDir() + "/" + AssetTypeFolder(c.to) + "/" + a.id + ".md");
      rec.AfterRename([&](const testing_support::FileCall& call) {
        if (call.to == new_file) pause_here();
      });
      fs_->SetTestHook([&](FileStore::TestPoint p) {
        if (p != FileStore::TestPoint::kHoldWaits) return;
        std::lock_guard<std::mutex> g(mu);
        listing_waits = true;
        cv.notify_all();
      });
      std::thread changer([&] { EXPECT_TRUE(UpdateAsset(*fs_, changed)); });
      ASSERT_TRUE(wait_for(paused));
      std::thread lister(list);
      // The listing finishes, or waits for the change to end before it looks at the asset again.
      {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, testing_support::kWaitLimit, [&] { return listing_waits || listed.load(); });
      }
      let_go();
      changer.join();
      lister.join();
    }
    fs_->SetTestHook(nullptr);
    ASSERT_TRUE(listing) << listing.error().message;
    std::vector<std::string> shown;
    int others = 0;
    for (const auto& l : *listing) {
      if (l.id == a.id) {
        shown.push_back(l.type);
      } else {
        ++others;
      }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(others, c.listed.empty() ? 2 : 1);
    ASSERT_TRUE(DeleteAsset(*fs_, novel_, a.id));
  }
}

// A cut between the two steps of a type change leaves the asset in two type folders: the newest
// copy (by `updated_at`, then by the file's time) is the asset everywhere, and the other goes at
// the next write of the asset or when a store opens the folder.
TEST_F(AssetStoreTest, AnAssetInTwoTypeFoldersIsItsNewestCopy) {
  struct Case {
    std::string name;
    std::string new_type, new_folder;
    std::string old_type, old_folder;
    bool same_updated_at;  // the copies differ only by the file's time
  };
  const Case cases[] = {
      {"the newer copy in a later folder", "faction", "factions", "character", "characters", false},
      {"the newer copy in the first folder", "character", "characters", "faction", "factions", true},
      {"the newer copy in others", "setting", "others", "item", "items", true},
  };
  enum class Then { kEdit, kReopen, kDelete };
  for (const auto& c : cases) {
    for (Then then : {Then::kEdit, Then::kReopen, Then::kDelete}) {
      SCOPED_TRACE(c.name + (then == Then::kEdit     ? ", edited"
                             : then == Then::kReopen ? ", reopened"
                                                     : ", deleted"));
      Asset a = MakeAsset(c.new_type, "new");
      const std::string newer = AssetsDir() + "/" + c.new_folder + "/" + a.id + ".md";
      const std::string older = AssetsDir() + "/" + c.old_folder + "/" + a.id + ".md";
      // The old copy, as the cut left it: the old type and name, its file written an hour before.
      std::string text = Read(newer);
      auto swap = [&](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
      };
      swap("name: new", "name: old");
      if (c.old_type != "") swap("type: " + c.new_type, "type: " + c.old_type);
      if (!c.same_updated_at) {
        size_t at = text.find("updated_at: ");
        text.replace(at, text.find('\n', at) - at, "updated_at: \"2020-01-02T03:04:05Z\"");
      }
      WriteRaw(c.old_folder, a.id, text);
      fsys::last_write_time(older, fsys::last_write_time(newer) - std::chrono::hours(1));

      auto got = GetAsset(*fs_, novel_, a.id);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->name, "new");
      EXPECT_EQ(got->type, c.new_type);
      auto count_in = [&](const std::string& type) {
        auto list = ListAssets(*fs_, novel_, type);
        EXPECT_TRUE(list);
        int n = 0;
        for (const auto& l : *list) {
          if (l.id != a.id) continue;
          ++n;
          EXPECT_EQ(l.name, "new");
        }
        return n;
      };
      EXPECT_EQ(count_in(""), 1);
      EXPECT_EQ(count_in(c.new_type), 1);
      EXPECT_EQ(count_in(c.old_type), 0);

      if (then == Then::kEdit) {
        Asset edit = *got;
        edit.description = "改过";
        testing_support::FileCallRecorder rec;
        ASSERT_TRUE(UpdateAsset(*fs_, edit));
        EXPECT_THAT(rec.Unsynced(AssetsDir()), ::testing::IsEmpty());  // the older copy's removal lasts
        EXPECT_THAT(Read(newer), HasSubstr("description: 改过"));
        EXPECT_THAT(Read(newer), HasSubstr("name: new"));
      } else if (then == Then::kReopen) {
        fs_.reset();
        auto reopened = FileStore::Open(root_);
        ASSERT_TRUE(reopened) << reopened.error().message;
        fs_ = std::move(*reopened);
        EXPECT_THAT(Read(newer), HasSubstr("name: new"));
      } else {
        ASSERT_TRUE(DeleteAsset(*fs_, novel_, a.id));
        EXPECT_FALSE(util::PathExists(newer));
        EXPECT_FALSE(GetAsset(*fs_, novel_, a.id));
      }
      EXPECT_FALSE(util::PathExists(older));
    }
  }
}

// An asset left in two type folders: by a type change cut short (found when a store opens the
// folder), or by a type change whose removal of the old file failed (known to the store that made
// it). While one of its copies cannot be read (a slip in a hand edit, a read that the file system
// fails), the store cannot tell which copy is the newest, so the asset reads as that copy's
// failure, as an asset whose only file cannot be read: it is not listed, its lookup fails, an edit
// or a deletion fails and changes nothing, and no copy is removed, by the edit, the deletion or
// the opening of a store. Once every copy reads, the newest one is the asset and the other goes.
TEST_F(AssetStoreTest, AnAssetWithACopyThatCannotBeReadKeepsEveryCopy) {
  using testing_support::FileCallRecorder;
  using testing_support::FileOp;
  enum class Made { kCut, kFailedRemoval };
  // kSlip: a typo inside the front matter; the next three: a hand edit that reads, but without an
  // `updated_at` that tells which copy is the newer.
  enum class Fault { kNone, kSlip, kBrokenOpening, kNoClosing, kNoUpdatedAt, kOpenFails };
  struct Case {
    std::string name;
    Made made;
    Fault fault;
    bool in_newer = true;  // the fault is in the newer copy (else in the older one)
    int err = 0;           // kOpenFails: what each open of that copy fails with
  };
  const Case cases[] = {
      {"both copies read", Made::kCut, Fault::kNone},
      {"a slip in the newer copy's front matter", Made::kCut, Fault::kSlip},
      {"the newer copy's open fails with EIO", Made::kCut, Fault::kOpenFails, true, EIO},
      {"the newer copy's open fails with EMFILE", Made::kCut, Fault::kOpenFails, true, EMFILE},
      {"a slip in the older copy's front matter", Made::kCut, Fault::kSlip, false},
      {"the newer copy's opening --- broken", Made::kCut, Fault::kBrokenOpening},
      {"the newer copy's closing --- missing", Made::kCut, Fault::kNoClosing},
      {"the newer copy without updated_at", Made::kCut, Fault::kNoUpdatedAt},
      {"the older copy without updated_at", Made::kCut, Fault::kNoUpdatedAt, false},
      {"the older copy's removal failed", Made::kFailedRemoval, Fault::kNone},
  };
  enum class Then { kEdit, kDelete };
  for (const auto& c : cases) {
    for (Then then : {Then::kEdit, Then::kDelete}) {
      SCOPED_TRACE(c.name + (then == Then::kEdit ? ", edited" : ", deleted"));
      // The asset was the character "old" and is the faction "new" now.
      std::string id;
      std::optional<FileCallRecorder> rec;
      if (c.made == Made::kFailedRemoval) {
        Asset a = MakeAsset("character", "old");
        id = a.id;
        ASSERT_TRUE(ListAssets(*fs_, novel_));  // the store has looked at the folder before
        rec.emplace();
        // The old copy cannot be taken out of its name; the new type stands all the same.
        const std::string aside =
            FileCallRecorder::Canonical(AssetsDir() + "/characters") + "/." + id + ".md.tmp-";
        rec->Fail(FileOp::kRename,
                  testing_support::PathMatch([aside](const std::string& p) { return p.starts_with(aside); }));
        a.type = "faction";
        a.name = "new";
        EXPECT_TRUE(UpdateAsset(*fs_, a));
        EXPECT_EQ(rec->Failures(), 1u);
        rec.reset();
      } else {
        id = MakeAsset("faction", "new").id;
      }
      const std::string newer = AssetsDir() + "/factions/" + id + ".md";
      const std::string older = AssetsDir() + "/characters/" + id + ".md";
      if (c.made == Made::kCut) {
        // The old copy, as the cut left it: the old type and name, its file written an hour before.
        std::string text = Read(newer);
        for (auto [from, to] : {std::pair<std::string, std::string>{"name: new", "name: old"},
                                {"type: faction", "type: character"}}) {
          const size_t at = text.find(from);
          ASSERT_NE(at, std::string::npos) << from;
          text.replace(at, from.size(), to);
        }
        const size_t at = text.find("updated_at: ");
        text.replace(at, text.find('\n', at) - at, "updated_at: \"2020-01-02T03:04:05Z\"");
        WriteRaw("characters", id, text);
      }
      const std::string faulty = c.in_newer ? newer : older;
      const bool hand_edit = c.fault != Fault::kNone && c.fault != Fault::kOpenFails;
      if (hand_edit) {
        std::string text = Read(faulty);
        if (c.fault == Fault::kSlip) {
          text.insert(text.find('\n') + 1, "description: [没有合上\n");
          ASSERT_FALSE(ParseMarkdownText(text));
        } else if (c.fault == Fault::kBrokenOpening) {
          ASSERT_EQ(text.rfind("---\n", 0), 0u);
          text.replace(0, 3, "-- ");
        } else if (c.fault == Fault::kNoClosing) {
          const size_t closing = text.find("\n---\n");
          ASSERT_NE(closing, std::string::npos);
          text.erase(closing + 1, 4);
        } else {
          const size_t at = text.find("updated_at: ");
          ASSERT_NE(at, std::string::npos);
          text.erase(at, text.find('\n', at) + 1 - at);
        }
        WriteRaw(c.in_newer ? "factions" : "characters", id, text);
      }
      fsys::last_write_time(older, fsys::last_write_time(newer) - std::chrono::hours(1));
      const std::string older_text = Read(older), newer_text = Read(newer);
      if (c.fault == Fault::kOpenFails) {
        rec.emplace();
        rec->Fail(FileOp::kOpen, FileCallRecorder::Canonical(faulty), 1, FileCallRecorder::Repeat::kAlways, c.err);
      }
      // A cut is found by the next start.
      if (c.made == Made::kCut) {
        fs_.reset();
        auto reopened = FileStore::Open(root_);
        ASSERT_TRUE(reopened) << reopened.error().message;
        fs_ = std::move(*reopened);
      }

      // What the store shows: the newer copy when both read, else nothing.
      auto expect_shown = [&](bool shown) {
        auto listed = [&](const std::string& type) {
          auto list = ListAssets(*fs_, novel_, type);
          EXPECT_TRUE(list);
          int n = 0;
          for (const auto& l : list.value_or(std::vector<Asset>{})) {
            if (l.id != id) continue;
            ++n;
            EXPECT_EQ(l.name, "new");
          }
          return n;
        };
        EXPECT_EQ(listed(""), shown ? 1 : 0);
        EXPECT_EQ(listed("faction"), shown ? 1 : 0);
        EXPECT_EQ(listed("character"), 0);
        auto got = GetAsset(*fs_, novel_, id);
        EXPECT_EQ(got.has_value(), shown);
        if (got) {
          EXPECT_EQ(got->name, "new");
        }
      };
      const bool readable = c.fault == Fault::kNone;
      expect_shown(readable);
      Asset edit;
      edit.novel_id = novel_;
      edit.id = id;
      edit.type = "faction";
      edit.name = "new";
      edit.description = "改过";
      auto st = then == Then::kEdit ? UpdateAsset(*fs_, edit) : DeleteAsset(*fs_, novel_, id);
      EXPECT_EQ(st.has_value(), readable);
      const bool deleted = readable && then == Then::kDelete;
      if (readable) {
        EXPECT_FALSE(util::PathExists(older));
        EXPECT_EQ(util::PathExists(newer), !deleted);
      }
      expect_shown(readable && !deleted);

      // The fault ends (a slip stays until the writer mends it) and a store opens the folder again.
      rec.reset();
      if (!readable) {
        EXPECT_EQ(Read(older), older_text);
        EXPECT_EQ(Read(newer), newer_text);
      }
      fs_.reset();
      auto reopened = FileStore::Open(root_);
      ASSERT_TRUE(reopened) << reopened.error().message;
      fs_ = std::move(*reopened);
      if (hand_edit) {
        EXPECT_EQ(Read(older), older_text);
        EXPECT_EQ(Read(newer), newer_text);
        expect_shown(false);
      } else if (c.fault == Fault::kOpenFails) {
        EXPECT_EQ(Read(newer), newer_text);
        EXPECT_FALSE(util::PathExists(older));
        expect_shown(true);
      } else {
        EXPECT_FALSE(util::PathExists(older));
        EXPECT_EQ(util::PathExists(newer), !deleted);
        if (!deleted) {
          EXPECT_THAT(Read(newer), HasSubstr("description: 改过"));
        }
        expect_shown(!deleted);
      }
    }
  }
}

TEST_F(AssetStoreTest, MissingAssetErrors) {
  Asset ghost;
  ghost.novel_id = novel_;
  ghost.id = "nope";
  ghost.type = "item";
  auto up = UpdateAsset(*fs_, ghost);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message, "asset not found: nope");
  EXPECT_FALSE(util::PathExists(AssetsDir() + "/items/nope.md"));  // an update never creates

  Asset a = MakeAsset("quest", "q");
  ASSERT_TRUE(DeleteAsset(*fs_, novel_, a.id));
  auto again = DeleteAsset(*fs_, novel_, a.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "asset not found: " + a.id);
}

TEST_F(AssetStoreTest, IdsThatAreNoPlainNameNeverReachAPath) {
  for (std::string bad : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto got = GetAsset(*fs_, novel_, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "asset not found: " + bad);
    EXPECT_FALSE(DeleteAsset(*fs_, novel_, bad));
    auto listed = ListAssets(*fs_, bad);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
  Asset escaping;
  escaping.novel_id = novel_;
  escaping.id = "../../escape";
  escaping.type = "item";
  EXPECT_FALSE(CreateAsset(*fs_, escaping));
  Asset wrong_novel;
  wrong_novel.novel_id = "..";
  wrong_novel.type = "item";
  EXPECT_FALSE(CreateAsset(*fs_, wrong_novel));
  EXPECT_FALSE(util::PathExists(root_ + "/novels/assets"));
  EXPECT_FALSE(util::PathExists(AssetsDir() + "/escape.md"));

  HistoricalDetail d;
  d.chapter_id = "../../../x";
  EXPECT_FALSE(WriteHistoricalDetail(*fs_, novel_, "a", d));
  EXPECT_FALSE(util::PathExists(AssetsDir() + "/history"));
  auto read = ReadHistoricalDetail(*fs_, novel_, "a", "../x");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().IsNotExist());
}

TEST_F(AssetStoreTest, ReadRulesOfHandMadeFiles) {
  WriteRaw("items", "i1",
           "---\nid: i1\ntype: item\nname: Lamp\nappear_chapter: 3.9\nend_chapter: \"7\"\ncontent: from key\n---\nfrom body\n");
  WriteRaw("items", "i2", "---\nid: i2\nname: Rope\nis_active: false\n---\n\n  the body  \n\n");
  WriteRaw("items", "i3", "---\nid: i3\nname: 2024\nis_active: \"false\"\n---\n");
  WriteRaw("items", "broken", "---\nid: [unclosed\n---\n");
  std::ofstream(AssetsDir() + "/items/notes.txt") << "ignored";

  auto i1 = GetAsset(*fs_, novel_, "i1");
  ASSERT_TRUE(i1);
  EXPECT_TRUE(i1->is_active);  // missing key reads as active
  EXPECT_EQ(i1->appear_chapter, 3);
  EXPECT_EQ(i1->end_chapter, 0);
  EXPECT_EQ(i1->content, "from key");
  EXPECT_EQ(i1->novel_id, novel_);

  auto i2 = GetAsset(*fs_, novel_, "i2");
  ASSERT_TRUE(i2);
  EXPECT_FALSE(i2->is_active);
  EXPECT_EQ(i2->content, "the body");

  auto i3 = GetAsset(*fs_, novel_, "i3");
  ASSERT_TRUE(i3);
  EXPECT_EQ(i3->name, "");      // a plain number is not a text
  EXPECT_TRUE(i3->is_active);   // a text is not a boolean

  auto broken = GetAsset(*fs_, novel_, "broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, HasSubstr("failed to parse frontmatter"));

  auto listed = ListAssets(*fs_, novel_, "item");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);  // the broken file and the non-Markdown file are passed over

  // Once saved, the content of the key becomes the body.
  ASSERT_TRUE(UpdateAsset(*fs_, *i1));
  std::string raw = ReadRaw("items", "i1");
  EXPECT_EQ(raw.find("content:"), std::string::npos);
  EXPECT_THAT(raw, ::testing::EndsWith("---\nfrom key\n"));
}

TEST_F(AssetStoreTest, OlderCharacterFieldsMergeIntoDescription) {
  WriteRaw("characters", "old",
           "---\nid: old\ntype: character\nname: 老王\npersonality: 沉稳\nspeech_style: 慢条斯理\n"
           "historical_indexes: |\n"
           "  - chapter_id: c1\n"
           "    chapter_title: 第一章\n"
           "    summary: 初登场\n"
           "    detail_path: novels/n/assets/history/old_c1.md\n"
           "    created_at: 2024-03-05T21:07:09.123456789+08:00\n"
           "---\n");
  WriteRaw("characters", "bg", "---\nid: bg\ntype: character\nname: 小李\nbackground: 农家子弟\n---\n");

  auto old = GetAsset(*fs_, novel_, "old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->description, "性格：沉稳\n说话风格：慢条斯理");
  ASSERT_EQ(old->historical_indexes.size(), 1u);
  std::string raw = ReadRaw("characters", "old");
  EXPECT_EQ(raw.find("personality"), std::string::npos);
  EXPECT_EQ(raw.find("speech_style"), std::string::npos);
  auto reread = GetAsset(*fs_, novel_, "old");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->description, old->description);
  ASSERT_EQ(reread->historical_indexes.size(), 1u);
  EXPECT_EQ(reread->historical_indexes[0].chapter_title, "第一章");
  EXPECT_EQ(reread->historical_indexes[0].created_at.Nanos(), 123456789);

  auto listed = ListAssets(*fs_, novel_, "character");
  ASSERT_TRUE(listed);
  for (const auto& a : *listed) {
    if (a.id == "bg") {
      EXPECT_EQ(a.description, "背景：农家子弟");
      EXPECT_EQ(a.background, "农家子弟");
    }
  }
  EXPECT_THAT(ReadRaw("characters", "bg"), HasSubstr("description: 背景：农家子弟"));

  // Only characters merge.
  WriteRaw("others", "npc", "---\nid: npc\ntype: npc\npersonality: 暴躁\n---\n");
  auto npc = GetAsset(*fs_, novel_, "npc");
  ASSERT_TRUE(npc);
  EXPECT_EQ(npc->description, "");
}

// A read that finds an older character file while a save holds the novel's mutex must not write
// its merge over that save.
TEST_F(AssetStoreTest, MergeNeverOverwritesAConcurrentSave) {
  WriteRaw("characters", "c", "---\nid: c\ntype: character\nname: 甲\npersonality: 急\n---\n");
  Asset seen;
  {
    std::unique_lock<std::mutex> hold(fs_->NovelLock(novel_));
    std::thread reader([&] {
      auto a = GetAsset(*fs_, novel_, "c");
      if (a) seen = *a;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The save in progress under the mutex.
    Asset saved;
    saved.id = "c";
    saved.novel_id = novel_;
    saved.type = "character";
    saved.name = "甲";
    saved.description = "saved meanwhile";
    saved.is_active = true;
    ASSERT_TRUE(WriteAssetLocked(*fs_, saved));
    hold.unlock();
    reader.join();
  }
  EXPECT_EQ(seen.description, "saved meanwhile");
  auto got = GetAsset(*fs_, novel_, "c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->description, "saved meanwhile");
}

TEST_F(AssetStoreTest, HistoricalIndexesRoundTrip) {
  Asset a;
  a.novel_id = novel_;
  a.type = "character";
  a.name = "甲";
  a.description = "d";
  HistoricalIndex h1;
  h1.chapter_id = "c1";
  h1.chapter_title = "2024";                       // would read back as a number unquoted
  h1.summary = "line one\nline two: with colon\n";  // multi-line
  h1.detail_path = GetHistoricalDetailPath(*fs_, novel_, "x", "c1");
  h1.created_at = *util::Time::Parse("2024-03-05T21:07:09.5+08:00");
  HistoricalIndex h2;  // every key empty
  a.historical_indexes = {h1, h2};
  ASSERT_TRUE(CreateAsset(*fs_, a));

  std::string text = EncodeHistoricalIndexes(a.historical_indexes);
  EXPECT_EQ(text.rfind("- chapter_id: c1\n  chapter_title: \"2024\"\n  summary: ", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("  created_at: 2024-03-05T21:07:09.5+08:00\n"));

  auto got = GetAsset(*fs_, novel_, a.id);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->historical_indexes.size(), 2u);
  const auto& r = got->historical_indexes[0];
  EXPECT_EQ(r.chapter_id, "c1");
  EXPECT_EQ(r.chapter_title, "2024");
  EXPECT_EQ(r.summary, h1.summary);
  EXPECT_EQ(r.detail_path, "novels/" + novel_ + "/assets/history/x_c1.md");
  EXPECT_TRUE(r.created_at.SameAs(h1.created_at));
  EXPECT_EQ(got->historical_indexes[1].chapter_id, "");
  EXPECT_TRUE(got->historical_indexes[1].created_at.IsZero());
}

TEST_F(AssetStoreTest, UndecodableHistoryReadsAsNone) {
  WriteRaw("quests", "q", "---\nid: q\ntype: quest\nhistorical_indexes: \"just: [text\"\n---\n");
  auto got = GetAsset(*fs_, novel_, "q");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->historical_indexes.empty());
  EXPECT_FALSE(DecodeHistoricalIndexes("chapter_id: c1\n"));  // a map, not a list
}

TEST_F(AssetStoreTest, ListingFiltersAndOrder) {
  Asset a = MakeAsset("character", "A");
  a.sub_type = "主角";
  ASSERT_TRUE(UpdateAsset(*fs_, a));
  Asset b = MakeAsset("character", "B");
  b.sub_type = "主角 ";
  ASSERT_TRUE(UpdateAsset(*fs_, b));
  Asset c = MakeAsset("item", "C", false);

  auto exact = ListAssets(*fs_, novel_, "character", "主角");
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].id, a.id);

  // Latest updated first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(UpdateAsset(*fs_, c));
  auto all = ListAssets(*fs_, novel_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, c.id);

  auto inactive = ListAssetsByActiveStatus(*fs_, novel_, false);
  ASSERT_TRUE(inactive);
  ASSERT_EQ(inactive->size(), 1u);
  EXPECT_EQ((*inactive)[0].id, c.id);

  auto empty = ListAssets(*fs_, "no-such-novel");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto by_ids = GetAssetsByIDs(*fs_, novel_, {a.id, "missing", b.id});
  ASSERT_EQ(by_ids.size(), 2u);
  EXPECT_EQ(by_ids[0].id, a.id);
  EXPECT_EQ(by_ids[1].id, b.id);
}

// Listings keep what they read and take it again while a file is unchanged: every change of a
// file by another program shows in the next listing, also one that keeps the size and sets the
// modification time back. The racy window is set to 0 so that the kept records are trusted at
// once (with the window, records of files changed within it are read again anyway).
TEST_F(AssetStoreTest, ListingsSeeEveryChangeOfTheirFiles) {
  SetRacyWindowNanos(0);
  struct Restore {
    ~Restore() { SetRacyWindowNanos(kRacyWindowNanos); }
  } restore;
  const std::string file_of_b = AssetsDir() + "/characters/";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::vector<std::string> want;  // the listed names, in folder order
  };
  const Case cases[] = {
      {"rewritten longer", [](const std::string& p) { std::ofstream(p, std::ios::app) << "\n"; }, {}},
      {"same size, time set back",
       [](const std::string& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         auto text = util::ReadFile(p);
         ASSERT_TRUE(text);
         const size_t at = text->find("name: B");
         ASSERT_NE(at, std::string::npos);
         (*text)[at + 6] = 'X';
         {
           std::fstream f(p, std::ios::in | std::ios::out);
           f << *text;
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       {"A", "X"}},
      {"removed", [](const std::string& p) { fsys::remove(p); }, {"A"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& a : ListAssets(*fs_, novel_).value_or(std::vector<Asset>{})) {
      ASSERT_TRUE(DeleteAsset(*fs_, novel_, a.id));
    }
    Asset a = MakeAsset("character", "A");
    Asset b = MakeAsset("character", "B");
    ASSERT_TRUE(ListAssets(*fs_, novel_, "character"));  // read and kept
    const std::string path = file_of_b + b.id + ".md";
    tc.change(path);
    auto listed = ListAssets(*fs_, novel_, "character");
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& l : *listed) names.push_back(l.name);
    std::sort(names.begin(), names.end());
    if (tc.want.empty()) {
      EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
      // The appended line is not part of the record, but the file was read again: a record
      // changed by the store shows too.
      b.description = "新的描述";
      ASSERT_TRUE(UpdateAsset(*fs_, b));
      auto again = ListAssets(*fs_, novel_, "character");
      ASSERT_TRUE(again);
      bool seen = false;
      for (const auto& l : *again) seen |= l.id == b.id && l.description == "新的描述";
      EXPECT_TRUE(seen);
    } else {
      EXPECT_EQ(names, tc.want);
    }
  }
  // A file added by another program is listed.
  WriteRaw("items", "hand-made", "---\nname: 手写\ntype: item\n---\n");
  auto items = ListAssets(*fs_, novel_, "item");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "手写");
}

// Right after the store writes assets (well inside the racy window) a listing reads each file it
// wrote once and then takes the kept records: their stamps are those the writes left. An edit in
// place by another program at once, keeping the size, is still seen, and so is a later write of
// the store.
TEST_F(AssetStoreTest, TheStoresOwnWritesAreReadOnceAndOutsideEditsStillShow) {
  Asset a = MakeAsset("character", "A");
  Asset b = MakeAsset("character", "B");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& l : ListAssets(*fs_, novel_, "character").value_or(std::vector<Asset>{})) {
      out.push_back(l.name + "/" + l.description);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"A/", "B/"}));
  int64_t read = ListedAssetReads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(names(), (std::vector<std::string>{"A/", "B/"}));
  EXPECT_EQ(ListedAssetReads(), read) << "files the store wrote itself were read again";

  const std::string path = AssetsDir() + "/characters/" + b.id + ".md";
  auto text = util::ReadFile(path);
  ASSERT_TRUE(text);
  const size_t at = text->find("name: B");
  ASSERT_NE(at, std::string::npos);
  (*text)[at + 6] = 'X';
  {
    std::fstream f(path, std::ios::in | std::ios::out);
    f << *text;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"A/", "X/"}));

  a.description = "新的描述";
  ASSERT_TRUE(UpdateAsset(*fs_, a));
  EXPECT_EQ(names(), (std::vector<std::string>{"A/新的描述", "X/"}));
  // Only the file edited by hand is read again, while its change is younger than the window.
  read = ListedAssetReads();
  EXPECT_EQ(names(), (std::vector<std::string>{"A/新的描述", "X/"}));
  EXPECT_EQ(ListedAssetReads(), read + 1);
}

// The entries of a type folder are taken from memory only once the folder has been unchanged
// for the racy window: a file made or removed by another program right after the store's own
// write, or right after a listing, shows in the next listing, within the window and after it.
TEST_F(AssetStoreTest, FilesMadeOrRemovedByHandShowInTheNextListing) {
  struct Restore {
    ~Restore() { SetRacyWindowNanos(kRacyWindowNanos); }
  } restore;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& l : ListAssets(*fs_, novel_, "character").value_or(std::vector<Asset>{})) out.push_back(l.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto by_hand = [&](const std::string& id) {
    WriteRaw("characters", id, "---\nname: " + id + "\ntype: character\n---\n");
  };
  MakeAsset("character", "A");
  EXPECT_EQ(names(), (std::vector<std::string>{"A"}));
  by_hand("h1");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h1"}));
  by_hand("h2");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h1", "h2"}));
  // Past a short window the entries are kept; a change still shows.
  SetRacyWindowNanos(50'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h1", "h2"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h1", "h2"}));
  by_hand("h3");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h1", "h2", "h3"}));
  fsys::remove(AssetsDir() + "/characters/h1.md");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h2", "h3"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h2", "h3"}));
  fsys::remove(AssetsDir() + "/characters/h2.md");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "h3"}));
}

// A listing that checks the type folders only (the chapter prompt's overview) takes the kept
// records while their folder is unchanged, and sees every change that touches the folder at
// once: the store's own writes, files made, removed or put in place by another program. A file
// rewritten in place by another program shows once a listing that checks every file has read it
// again (and a file that listing cannot read is left out by both).
TEST_F(AssetStoreTest, ListingsThatCheckTheFoldersOnlySeeEveryChangeOfAFolder) {
  struct Restore {
    ~Restore() { SetRacyWindowNanos(kRacyWindowNanos); }
  } restore;
  SetRacyWindowNanos(50'000'000);
  const std::string folder = AssetsDir() + "/characters/";
  auto listed = [&](AssetCheck check) {
    std::vector<std::string> out;
    auto l = std::move(ListAssetRecordsByType(*fs_, novel_, {"character"}, "", check).front());
    EXPECT_TRUE(l);
    for (const auto& a : l.value_or(AssetRecords{})) out.push_back(a->name + "/" + a->description);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Past the window every file is compared once by a whole listing; from then on the folder's
  // check alone is enough: no file is read.
  auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    (void)listed(AssetCheck::kFiles);
    const int64_t reads = ListedAssetReads();
    (void)listed(AssetCheck::kFolders);
    EXPECT_EQ(ListedAssetReads(), reads);
  };
  auto hand_text = [&](const std::string& id, const std::string& name) {
    return "---\nid: " + id + "\nname: " + name + "\ntype: character\n---\n";
  };
  Asset a = MakeAsset("character", "A");
  Asset b = MakeAsset("character", "B");
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> folders_see;  // at once, by the folders' check
    std::vector<std::string> after_whole;  // after a listing that checks every file
  };
  const Case cases[] = {
      {"the store saves an asset",
       [&] {
         b.description = "新的描述";
         ASSERT_TRUE(UpdateAsset(*fs_, b));
       },
       {"A/", "B/新的描述"}, {"A/", "B/新的描述"}},
      {"another program puts a new file in place of one",
       [&] {
         const std::string tmp = folder + ".tmp-" + b.id;
         std::ofstream(tmp) << hand_text(b.id, "换过");
         ASSERT_EQ(::rename(tmp.c_str(), (folder + b.id + ".md").c_str()), 0);
       },
       {"A/", "换过/"}, {"A/", "换过/"}},
      {"another program adds a file",
       [&] { WriteRaw("characters", "hand-made", hand_text("hand-made", "手写")); },
       {"A/", "手写/", "换过/"}, {"A/", "手写/", "换过/"}},
      {"another program removes a file",
       [&] { fsys::remove(folder + "hand-made.md"); },
       {"A/", "换过/"}, {"A/", "换过/"}},
      {"another program rewrites a file in place",
       [&] { std::ofstream(folder + b.id + ".md") << hand_text(b.id, "改过"); },
       {"A/", "换过/"}, {"A/", "改过/"}},
      {"another program breaks a file in place",
       [&] {
         std::string text = ReadRaw("characters", b.id);
         text.insert(text.find('\n') + 1, "description: [没有合上\n");
         ASSERT_FALSE(ParseMarkdownText(text));
         std::ofstream(folder + b.id + ".md") << text;
       },
       {"A/", "改过/"}, {"A/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    c.change();
    EXPECT_EQ(listed(AssetCheck::kFolders), c.folders_see);
    EXPECT_EQ(listed(AssetCheck::kFiles), c.after_whole);
    EXPECT_EQ(listed(AssetCheck::kFolders), c.after_whole);
  }
}

TEST_F(AssetStoreTest, BatchSwitches) {
  Asset on = MakeAsset("character", "on", true);
  Asset off = MakeAsset("location", "off", false);
  Asset other = MakeAsset("item", "other", false);

  ASSERT_TRUE(BatchActivateAssets(*fs_, novel_, {off.id, on.id, "unknown"}));
  EXPECT_TRUE(GetAsset(*fs_, novel_, off.id)->is_active);
  EXPECT_TRUE(GetAsset(*fs_, novel_, on.id)->is_active);
  EXPECT_FALSE(GetAsset(*fs_, novel_, other.id)->is_active);

  ASSERT_TRUE(BatchDeactivateAssets(*fs_, novel_, {on.id, off.id}));
  EXPECT_FALSE(GetAsset(*fs_, novel_, on.id)->is_active);
  EXPECT_FALSE(GetAsset(*fs_, novel_, off.id)->is_active);
  ASSERT_TRUE(BatchActivateAssets(*fs_, novel_, {}));

  // A switch keeps what the file holds besides the flag.
  WriteRaw("items", "hand", "---\nid: hand\ntype: item\nname: Hand\ncurrent_status: kept\nis_active: false\n---\nbody\n");
  ASSERT_TRUE(BatchActivateAssets(*fs_, novel_, {"hand"}));
  auto hand = GetAsset(*fs_, novel_, "hand");
  ASSERT_TRUE(hand);
  EXPECT_TRUE(hand->is_active);
  EXPECT_EQ(hand->current_status, "kept");
  EXPECT_EQ(hand->content, "body");
  EXPECT_FALSE(hand->updated_at.IsZero());
}

// A listing large enough to be read on several threads gives every asset once, in order, with
// older character files merged.
TEST_F(AssetStoreTest, LargeListing) {
  const int n = 600;
  for (int i = 0; i < n; ++i) {
    const std::string id = "a" + std::to_string(1000 + i);
    const std::string when = "2024-01-01T00:" + std::to_string(10 + i / 60) + ":" +
                             (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z";
    if (i % 3 == 0) {
      WriteRaw("characters", id,
               "---\nid: " + id + "\ntype: character\npersonality: p" + std::to_string(i) + "\nupdated_at: \"" +
                   when + "\"\n---\n");
    } else {
      WriteRaw(i % 3 == 1 ? "items" : "others", id,
               "---\nid: " + id + "\ntype: item\nupdated_at: \"" + when + "\"\n---\n");
    }
  }
  auto list = ListAssets(*fs_, novel_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Asset& a = (*list)[i];
    const int k = n - 1 - i;  // latest first
    EXPECT_EQ(a.id, "a" + std::to_string(1000 + k));
    if (k % 3 == 0) {
      EXPECT_EQ(a.description, "性格：p" + std::to_string(k));
    }
  }
  EXPECT_EQ(ReadRaw("characters", "a1000").find("personality"), std::string::npos);
}

TEST(AssetOneLineDesc, ByType) {
  const std::string s60(60, 'a');
  const std::string s61(61, 'b');
  std::string han21;
  for (int i = 0; i < 21; ++i) han21 += "汉";  // 63 bytes
  std::string mixed = "a" + han21;             // the 60-byte cut would fall inside a character
  std::string han20;
  for (int i = 0; i < 20; ++i) han20 += "汉";
  std::string han19;
  for (int i = 0; i < 19; ++i) han19 += "汉";

  struct Case {
    std::string type;
    std::string description;
    std::string status;
    int64_t end_chapter;
    int64_t current;
    std::string want;
  };
  const Case cases[] = {
      {"character", "desc", "status", 0, 0, "desc"},
      {"character", "", "status", 0, 0, "status"},
      {"character", "", "", 0, 0, ""},
      {"location", "", "status", 0, 0, ""},
      {"background", "bg", "", 0, 0, "bg"},
      {"quest", "", "", 5, 6, "已完结"},
      {"quest", "", "", 5, 5, ""},
      {"quest", "", "", 0, 6, ""},
      {"quest", "aim", "", 5, 6, "aim"},
      {"setting", "desc", "", 0, 0, ""},
      {"item", s60, "", 0, 0, s60},
      {"item", s61, "", 0, 0, std::string(60, 'b') + "..."},
      {"item", han21, "", 0, 0, han20 + "..."},
      {"item", mixed, "", 0, 0, "a" + han19 + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.description);
    Asset a;
    a.description = c.description;
    a.current_status = c.status;
    a.end_chapter = c.end_chapter;
    EXPECT_EQ(a.GetOneLineDesc(c.type, c.current), c.want);
  }
}

TEST_F(AssetStoreTest, HistoryDetailFiles) {
  HistoricalDetail d;
  d.chapter_id = "ch1";
  d.chapter_title = "第一章";
  d.asset_id = "given";
  d.summary = "s";
  d.detail = "  the full account\n";
  d.created_at = *util::Time::Parse("2024-03-05T21:07:09.75+08:00");
  ASSERT_TRUE(WriteHistoricalDetail(*fs_, novel_, "a1", d));
  const std::string rel = GetHistoricalDetailPath(*fs_, novel_, "a1", "ch1");
  EXPECT_EQ(rel, "novels/" + novel_ + "/assets/history/a1_ch1.md");
  auto raw = util::ReadFile(root_ + "/" + rel);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw,
            "---\nasset_id: given\nchapter_id: ch1\nchapter_title: 第一章\ncreated_at: \"2024-03-05T21:07:09+08:00\"\n"
            "summary: s\n---\n  the full account\n");
  auto back = ReadHistoricalDetail(*fs_, novel_, "a1", "ch1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->detail, "the full account");
  EXPECT_EQ(back->asset_id, "given");
  EXPECT_EQ(back->created_at.Format(), "2024-03-05T21:07:09+08:00");

  auto missing = ReadHistoricalDetail(*fs_, novel_, "a1", "ch2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace filestore
