/*
 * Checks how relation lists become JSON text and back, and how the parent and child words in them
 * turn into family trees. The tree cases write characters through the store, their relations kept
 * as encoded text, then ask for one tree or the whole forest and compare it as a short string.
 * Store and novel last for the whole case, so characters made early in a case also count in its
 * later expectations.
 */
#include "filestore/relations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/store_fixture.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(RelationText, Parse) {
  EXPECT_TRUE(ParseRelations("").empty());

  std::optional<util::Error> err;
  EXPECT_TRUE(ParseRelations("not json", &err).empty());
  EXPECT_TRUE(err.has_value());

  // The error is cleared before a call that checks it again; otherwise one left by the call before
  // would satisfy the check.
  err.reset();
  EXPECT_TRUE(ParseRelations(R"({"target_id":"a"})", &err).empty());
  EXPECT_TRUE(err.has_value());

  // Keys match without regard to letter case; a field of the wrong kind is left empty.
  err.reset();
  auto list = ParseRelations(R"([{"Target_ID":"a","relation_type":"child"},{"target_id":1,"note":"n"}])", &err);
  // A bad entry costs neither its neighbours nor its own good fields: the numeric target_id leaves
  // an empty target but keeps the note "n". List and error come back together, so an error does
  // not mean an empty list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (CharacterRelation{"a", "child", ""}));
  EXPECT_EQ(list[1], (CharacterRelation{"", "", "n"}));
  EXPECT_TRUE(err.has_value());
}

TEST(RelationText, EncodeIsCompactInKeyOrder) {
  EXPECT_EQ(EncodeRelations({{"a", "father", "<old> & wise"}}),
            R"([{"target_id":"a","relation_type":"father","note":"\u003cold\u003e \u0026 wise"}])");
  EXPECT_EQ(EncodeRelations({}), "[]");
}

class FamilyTreeTest : public testing_support::AssetTest {
 protected:
  // A character with the given id; relations as (target, word) pairs.
  void Character(const std::string& id, std::vector<std::pair<std::string, std::string>> rels, bool active = true,
                 bool founder = false) {
    Asset a;
    a.id = id;
    a.novel_id = novel_;
    a.type = "character";
    a.name = id;
    a.is_active = active;
    a.is_family_founder = founder;
    std::vector<CharacterRelation> list;
    for (auto& [t, w] : rels) list.push_back({t, w, ""});
    // A character without relations keeps the field's default text rather than "[]", so trees are
    // also built over assets whose relations were not set.
    if (!list.empty()) a.relations = EncodeRelations(list);
    // A fatal failure here returns from this helper only; the calling case runs on.
    ASSERT_TRUE(CreateAsset(*fs_, a));
  }

  // "A(B,C(D))" form of a tree, children in their order.
  static std::string Shape(const FamilyTreeNode& n) {
    std::string s = n.asset.id;
    if (n.children.empty()) return s;
    s += "(";
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i) s += ",";
      s += Shape(n.children[i]);
    }
    return s + ")";
  }

  // "-" stands for a successful answer that holds no tree. A failed call gives "-" too, but the
  // EXPECT has by then failed the case.
  std::string Tree(const std::string& root, bool inactive = false) {
    auto t = GetFamilyTree(*fs_, novel_, root, inactive);
    EXPECT_TRUE(t);
    if (!t || !*t) return "-";
    return Shape(**t);
  }

  std::vector<std::string> Forest(bool inactive = false) {
    auto f = GetCompleteFamilyTree(*fs_, novel_, inactive);
    EXPECT_TRUE(f);
    std::vector<std::string> out;
    if (f) {
      for (const auto& n : *f) out.push_back(Shape(n));
    }
    return out;
  }

};

// A and B each record the same link, one as "child" and one as "father", and B must still appear
// once. The words are matched by exact case, unlike the JSON keys, so "Father" links nothing and C
// becomes a root of its own in the forest.
TEST_F(FamilyTreeTest, ChildAndParentWordsBothLink) {
  Character("A", {{"B", "child"}});
  Character("B", {{"A", "father"}});
  Character("C", {{"A", "Father"}});  // not a parent word
  Character("D", {{"A", "mother"}});
  auto t = GetFamilyTree(*fs_, novel_, "A", false);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(Shape(**t), "A(B,D)");
  // The node carries A's own recorded relations only. D hangs below A because of what D says, and
  // nothing is added to A's list for it.
  EXPECT_EQ((*t)->relations, (std::vector<CharacterRelation>{{"B", "child", ""}}));
  EXPECT_THAT(Forest(), UnorderedElementsAre("A(B,D)", "C"));
}

TEST_F(FamilyTreeTest, CyclesEnd) {
  Character("A", {{"B", "child"}});
  Character("B", {{"A", "child"}});
  // B names A as its child, but A is already above it in this tree, so the branch stops there.
  // From B the same ring gives "B(A)".
  EXPECT_EQ(Tree("A"), "A(B)");
  EXPECT_EQ(Tree("B"), "B(A)");
  Character("S", {{"S", "child"}, {"S", "father"}});
  EXPECT_EQ(Tree("S"), "S");
}

TEST_F(FamilyTreeTest, InactiveCharacters) {
  Character("P", {});
  Character("K", {{"P", "father"}}, /*active=*/false);
  Character("Q", {}, /*active=*/false);
  Character("R", {{"Q", "mother"}});

  // The tree of one character leaves inactive ones out entirely.
  EXPECT_EQ(Tree("P"), "P");
  EXPECT_EQ(Tree("P", true), "P(K)");
  EXPECT_EQ(Tree("K"), "-");
  EXPECT_EQ(Tree("K", true), "K");

  // The forest takes inactive ones below an active root; an active character whose only parent is
  // inactive is no root.
  EXPECT_THAT(Forest(), UnorderedElementsAre("P(K)"));
  // With inactive characters asked for, Q may be a root and brings R with it, so all four
  // characters appear.
  EXPECT_THAT(Forest(true), UnorderedElementsAre("P(K)", "Q(R)"));
}

TEST_F(FamilyTreeTest, FoundersAndRoots) {
  // A parent word whose target does not exist gives no parent, so "orphan" still counts as a root.
  Character("orphan", {{"nobody", "mother"}});  // a parent that is no character
  Character("loner", {});
  EXPECT_THAT(Forest(), UnorderedElementsAre("orphan", "loner"));

  Character("F", {{"G", "child"}}, true, /*founder=*/true);
  Character("G", {});
  // With a founder, the forest grows from the founders only.
  EXPECT_THAT(Forest(), ElementsAre("F(G)"));
  EXPECT_EQ(Tree("nobody"), "-");
  EXPECT_EQ(Tree("F"), "F(G)");
}

TEST_F(FamilyTreeTest, EmptyNovel) {
  EXPECT_TRUE(Forest().empty());
  EXPECT_EQ(Tree("x"), "-");
}

TEST_F(FamilyTreeTest, UpdateCharacterRelation) {
  Character("A", {{"B", "friend"}, {"C", "rival"}});
  auto a = GetAsset(*fs_, novel_, "A");
  ASSERT_TRUE(a);
  ASSERT_TRUE(UpdateCharacterRelation(*fs_, *a, "B", "brother", "elder"));
  ASSERT_TRUE(UpdateCharacterRelation(*fs_, *a, "D", "child", ""));
  auto got = GetAsset(*fs_, novel_, "A");
  ASSERT_TRUE(got);
  // B is replaced where it stood, C is untouched and D goes to the end, so an update keeps the
  // order of the list.
  EXPECT_EQ(got->relations,
            R"([{"target_id":"B","relation_type":"brother","note":"elder"},)"
            R"({"target_id":"C","relation_type":"rival","note":""},)"
            R"({"target_id":"D","relation_type":"child","note":""}])");
  EXPECT_EQ(got->created_at.Unix(), a->created_at.Unix());

  // The file still holds the three valid relations, yet only E is left afterwards: the list starts
  // from the asset passed in, and text that does not parse counts as an empty list.
  got->relations = "{broken";
  ASSERT_TRUE(UpdateCharacterRelation(*fs_, *got, "E", "mother", "m"));
  EXPECT_EQ(GetAsset(*fs_, novel_, "A")->relations, R"([{"target_id":"E","relation_type":"mother","note":"m"}])");

  Asset ghost;
  ghost.novel_id = novel_;
  ghost.id = "ghost";
  ghost.type = "character";
  auto st = UpdateCharacterRelation(*fs_, ghost, "A", "child", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "asset not found: ghost");
}

}  // namespace
}  // namespace filestore
