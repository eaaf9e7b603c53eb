/*
 * Checks scenes kept as one Markdown file each under the novel's "scenes" folder: creation,
 * listing by index, update, reordering, and the links between scenes and assets. Most steps go
 * through the store, but several cases write or delete files in the folder directly, so the file
 * layout is part of what they rely on. The asset cases go two ways: from names found in a text to
 * ids, and from the ids in a scene to active assets.
 */
#include "filestore/scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "util/fileio.h"
#include "support/store_fixture.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SceneStoreTest : public testing_support::AssetTest {
 protected:
  std::string ScenesDir() const { return root_ + "/novels/" + novel_ + "/scenes"; }

  // An index of 0 leaves the choice to the store, which numbers the scenes in the order they are
  // made: "one" gets 1 and "four" gets 4. The scene is returned after creation so that callers
  // have its id.
  Scene Make(const std::string& title, int64_t index = 0, const std::string& content = "") {
    Scene s;
    s.novel_id = novel_;
    s.title = title;
    s.index = index;
    s.content = content;
    EXPECT_TRUE(CreateScene(*fs_, s));
    return s;
  }

  std::vector<std::pair<std::string, int64_t>> Order() {
    std::vector<std::pair<std::string, int64_t>> out;
    auto list = ListScenes(*fs_, novel_);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& s : *list) out.emplace_back(s.title, s.index);
    }
    return out;
  }

};

TEST_F(SceneStoreTest, IndexesOnCreation) {
  EXPECT_THAT(Order(), IsEmpty());
  // Listing a novel without scenes must not create the folder; the first creation does.
  EXPECT_FALSE(util::PathExists(ScenesDir()));
  Make("one");
  EXPECT_TRUE(util::IsDir(ScenesDir()));
  Make("two");
  Make("three");
  Make("four");
  // An index given by the caller is kept even when taken, and nothing is moved: the list reads 1,
  // 2, 2, 3, 4. The two scenes at 2 are checked by index only, which leaves their order open.
  Make("also two", 2);
  auto order = Order();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], (std::pair<std::string, int64_t>{"one", 1}));
  EXPECT_EQ(order[4], (std::pair<std::string, int64_t>{"four", 4}));
  EXPECT_EQ(order[1].second, 2);
  EXPECT_EQ(order[2].second, 2);
}

TEST_F(SceneStoreTest, FileRoundTrip) {
  Scene s;
  s.novel_id = novel_;
  // Unquoted in YAML, this title would read as a boolean and the tag "2024" as a number; both must
  // come back as text.
  s.title = "true";
  s.character_ids = {"c1", "c2"};
  s.item_ids = {"i1"};
  s.tags = {"夜", "2024"};
  s.content = "\n  雨夜。\n\n";
  ASSERT_TRUE(CreateScene(*fs_, s));
  auto got = GetScene(*fs_, novel_, s.id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->title, "true");
  // The blank lines and spaces around the text are trimmed at both ends.
  EXPECT_EQ(got->content, "雨夜。");
  EXPECT_THAT(got->character_ids, ElementsAre("c1", "c2"));
  EXPECT_THAT(got->item_ids, ElementsAre("i1"));
  EXPECT_THAT(got->tags, ElementsAre("夜", "2024"));
  EXPECT_THAT(got->location_ids, IsEmpty());
  EXPECT_EQ(got->created_at.Unix(), s.created_at.Unix());
  EXPECT_EQ(got->created_at.Offset(), util::Time::Now().Offset());

  // Unreadable files are passed over by the listing.
  std::ofstream(ScenesDir() + "/broken.md") << "---\nid: [x\n---\n";
  std::ofstream(ScenesDir() + "/readme.txt") << "x";
  fsys::create_directory(ScenesDir() + "/sub.md");
  auto list = ListScenes(*fs_, novel_);
  ASSERT_TRUE(list);
  // The wrong extension, the folder named like a scene and the broken file are all skipped,
  // leaving the one real scene.
  EXPECT_EQ(list->size(), 1u);
  // Asked for by id, the broken file gives its parse error rather than "scene not found", so a
  // damaged scene can be told from a missing one.
  auto broken = GetScene(*fs_, novel_, "broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, ::testing::HasSubstr("failed to parse frontmatter"));
}

TEST_F(SceneStoreTest, UpdateKeepsCreationAndIndex) {
  Scene s = Make("a");
  Make("b");
  // The update is built from a fresh Scene with index 0 and no creation time, so both values
  // checked below must come from the stored scene.
  Scene changed;
  changed.id = s.id;
  changed.novel_id = novel_;
  changed.title = "a2";
  changed.used_in_chapters = {"ch"};
  // The times are compared in whole seconds, so the wait has to be longer than one second for
  // updated_at to be surely greater.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(UpdateScene(*fs_, changed));
  auto got = GetScene(*fs_, novel_, s.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "a2");
  EXPECT_EQ(got->index, 1);
  EXPECT_EQ(got->created_at.Unix(), s.created_at.Unix());
  EXPECT_GT(got->updated_at.Unix(), s.updated_at.Unix());
  EXPECT_THAT(got->used_in_chapters, ElementsAre("ch"));
}

TEST_F(SceneStoreTest, MissingScenes) {
  Scene s = Make("gone");
  fsys::remove(ScenesDir() + "/" + s.id + ".md");
  // Ids with path parts, and the empty id, must get the same answer as a plain missing one, so
  // that an id cannot lead out of the scenes folder.
  for (const std::string& id : {s.id, std::string(".."), std::string("../scenes"), std::string("a/b"), std::string()}) {
    SCOPED_TRACE(id);
    auto got = GetScene(*fs_, novel_, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "scene not found: " + id);
    Scene u;
    u.id = id;
    u.novel_id = novel_;
    auto st = UpdateScene(*fs_, u);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "scene not found: " + id);
  }
  EXPECT_FALSE(util::PathExists(ScenesDir() + "/" + s.id + ".md"));  // an update never creates
  Scene bad;
  bad.novel_id = novel_;
  bad.id = "../x";
  EXPECT_FALSE(CreateScene(*fs_, bad));
  // "../x" joined to the scenes folder would end up here, one level up.
  EXPECT_FALSE(util::PathExists(root_ + "/novels/" + novel_ + "/x.md"));
}

TEST_F(SceneStoreTest, Reorder) {
  Scene a = Make("A");
  Scene b = Make("B");
  Scene c = Make("C");
  // An unknown id is no error but still uses up its position: B gets 1, "missing" takes 2 and A
  // gets 3. C keeps its 3, so two scenes can share an index afterwards.
  ASSERT_TRUE(ReorderScenes(*fs_, novel_, {b.id, "missing", a.id}));
  EXPECT_EQ(GetScene(*fs_, novel_, b.id)->index, 1);
  EXPECT_EQ(GetScene(*fs_, novel_, a.id)->index, 3);
  EXPECT_EQ(GetScene(*fs_, novel_, c.id)->index, 3);  // not named: kept
  ASSERT_TRUE(ReorderScenes(*fs_, novel_, {}));
}

TEST_F(SceneStoreTest, ReorderReportsAFailedWrite) {
  Scene a = Make("A");
  // A scene whose file reads but cannot be replaced: the temporary file beside it would need a
  // name longer than the file system allows.
  const std::string long_id(247, 'w');
  std::ofstream(ScenesDir() + "/" + long_id + ".md") << "---\nid: " << long_id << "\nnovel_id: " << novel_
                                                       << "\nindex: 9\n---\n";
  // Proves that the file can be read, so the failure below must come from writing it.
  ASSERT_TRUE(GetScene(*fs_, novel_, long_id));
  auto st = ReorderScenes(*fs_, novel_, {a.id, long_id});
  ASSERT_FALSE(st);
  EXPECT_EQ(GetScene(*fs_, novel_, a.id)->index, 1);
}

TEST_F(SceneStoreTest, ExtractAssetsNamedInText) {
  Asset hero = MakeAsset("character", "Alice");
  Asset greek = MakeAsset("character", "ΣΟΦΙΑ");
  Asset city = MakeAsset("location", "长安");
  Asset guild = MakeAsset("faction", "Guild");
  Asset quest = MakeAsset("quest", "寻剑");
  Asset sword = MakeAsset("item", "sword");
  // The text contains "bob", so only the inactive flag keeps this asset out of the result.
  MakeAsset("character", "Bob", /*active=*/false);
  MakeAsset("background", "Alice");
  MakeAsset("setting", "Alice");
  MakeAsset("character", "");  // a nameless asset names nothing

  // Names match without regard to letter case, in Greek as well as Latin, and are found inside
  // running Chinese text with no spaces around them.
  auto got = ExtractSceneAssets(*fs_, novel_, "ALICE 与 σοφια 在长安的guild里寻剑, 拔出 Sword。bob 不在。");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(got->character_ids, ::testing::UnorderedElementsAre(hero.id, greek.id));
  EXPECT_THAT(got->location_ids, ElementsAre(city.id));
  EXPECT_THAT(got->faction_ids, ElementsAre(guild.id));
  EXPECT_THAT(got->quest_ids, ElementsAre(quest.id));
  EXPECT_THAT(got->item_ids, ElementsAre(sword.id));

  auto none = ExtractSceneAssets(*fs_, novel_, "");
  ASSERT_TRUE(none);
  EXPECT_THAT(none->character_ids, IsEmpty());
}

// Names that share their first bytes, names shorter than four bytes, and names cut off at the end
// of the text.
TEST_F(SceneStoreTest, ExtractAssetsByWholeNamesOnly) {
  std::map<std::string, std::string> id_of;
  for (const char* name : {"Anna", "Annabel", "Jo", "长安城", "Zed"}) id_of[name] = MakeAsset("character", name).id;
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // A name counts wherever its full text occurs, with no word boundary needed, so "annabel" also
  // yields "Anna". A partial name does not count: "annab" is only "Anna", and "到了长安" ends one
  // character before "长安城" is complete.
  const Case cases[] = {
      {"annabel came", {"Anna", "Annabel"}},
      {"ANNA B", {"Anna"}},
      {"at last annab", {"Anna"}},
      {"jo", {"Jo"}},
      {"j", {}},
      {"到了长安", {}},
      {"到了长安城", {"长安城"}},
      {"zeD", {"Zed"}},
      {"Ann", {}},
  };
  for (const auto& c : cases) {
    auto got = ExtractSceneAssets(*fs_, novel_, c.text);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> want;
    // A name missing from the map would yield an empty id and fail the comparison below.
    for (const auto& n : c.names) want.push_back(id_of[n]);
    EXPECT_THAT(got->character_ids, ::testing::UnorderedElementsAreArray(want)) << c.text;
  }
}

TEST_F(SceneStoreTest, ScenesWithTheirActiveAssets) {
  Asset hero = MakeAsset("character", "hero");
  Asset off = MakeAsset("character", "off", false);
  Asset town = MakeAsset("location", "town");
  Scene s;
  s.novel_id = novel_;
  // Inactive and unknown ids are dropped while order and repeats are kept, so these four ids
  // become the hero twice.
  s.character_ids = {off.id, hero.id, "missing", hero.id};
  s.faction_ids = {town.id};  // the type is not compared
  ASSERT_TRUE(CreateScene(*fs_, s));
  auto list = ListScenesWithAssets(*fs_, novel_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& sw = (*list)[0];
  ASSERT_EQ(sw.characters.size(), 2u);
  EXPECT_EQ(sw.characters[0].id, hero.id);
  EXPECT_EQ(sw.characters[1].id, hero.id);
  ASSERT_EQ(sw.factions.size(), 1u);
  EXPECT_EQ(sw.factions[0].id, town.id);
  EXPECT_THAT(sw.locations, IsEmpty());
}

}  // namespace
}  // namespace filestore
