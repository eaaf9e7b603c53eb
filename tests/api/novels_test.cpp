/*
 * Exercises the novel endpoints end to end: the tests send requests through the shared fixture and
 * compare status, parsed fields and, where order or an exact envelope matters, the raw body text.
 * Novels are made over the same API, so creation has to work before the update, listing, deletion
 * and style checks mean anything. The listing test also reaches past HTTP into the file store to
 * set times that requests do not give it. Expected texts are the user-facing Chinese messages, so
 * a change of wording there breaks these tests.
 */
#include <cstdint>

#include "editing_fixture.h"
#include "filestore/novels.h"

namespace editing_test {
namespace {

class NovelsAPITest : public EditingAPITest {};

// An unset chapter count is the target divided by the words per chapter, truncated: 200000 / 3500
// gives 57, 1000000 / 3500 gives 285, and -5 / 3500 gives 0. A count in the body wins over the
// quotient, so 90000 and 3000 with 12 stay 12, not 30. Creation keeps a negative target as it
// came, unlike an update.
TEST_F(NovelsAPITest, CreateFillsDefaultsFromTheNovelType) {
  struct Case {
    std::string body;
    int64_t words, per_chapter, chapters;
  };
  std::vector<Case> cases = {
      {"{}", 200000, 3500, 57},
      {R"({"novel_type":"long"})", 1000000, 3500, 285},
      {R"({"novel_type":"short"})", 20000, 3500, 5},
      {R"({"target_words":90000,"words_per_chapter":3000})", 90000, 3000, 30},
      {R"({"target_words":90000,"words_per_chapter":3000,"chapter_count":12})", 90000, 3000, 12},
      {R"({"target_words":-5})", -5, 3500, 0},
      // The one quotient that overflows wraps around instead of stopping the server.
      {R"({"target_words":-9223372036854775808,"words_per_chapter":-1})", INT64_MIN, -1, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/api/novels", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const Value& d = r.json["data"];
    EXPECT_EQ(d["target_words"], c.words);
    EXPECT_EQ(d["words_per_chapter"], c.per_chapter);
    EXPECT_EQ(d["chapter_count"], c.chapters);
    EXPECT_EQ(d["status"], "draft");
    EXPECT_EQ(d["tags"], "");
  }
}

TEST_F(NovelsAPITest, AnswerFormJoinsTagsAndKeepsTheFieldOrder) {
  auto r = Call("POST", "/api/novels", R"({"TITLE":"星河","tags":["a","b"],"status":"writing"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["data"]["title"], "星河");  // keys match without regard to letter case
  EXPECT_EQ(r.json["data"]["tags"], "a,b");
  EXPECT_EQ(r.json["data"]["status"], "writing");
  // Only the raw text can show field order, since lookups by key pass in any order. Searching
  // backwards from position 0 makes this a starts-with check.
  EXPECT_EQ(r.body.rfind("{\"code\":0,\"data\":{\"id\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"auto_learn_style\":false,\"created_at\":"), std::string::npos);
  EXPECT_EQ(r.body.find("actual_"), std::string::npos);
  EXPECT_EQ(r.body.find("volume_orders"), std::string::npos);
}

TEST_F(NovelsAPITest, UpdateReplacesTextsAndSwitchesButKeepsUnsetNumbers) {
  std::string id = NewNovel(
      R"({"title":"t","description":"d","genre":"g","tags":["x"],"novel_type":"long","use_volumes":true,)"
      R"("auto_learn_style":true,"writing_style_reference":"w"})");
  // The body leaves out every text and switch, which empties or clears them, while the type stays.
  // Numbers of zero or below count as unset here, so -5 and 0 leave the stored 1000000 and 3500
  // alone.
  auto r = Call("PUT", "/api/novels/" + id, R"({"status":"writing","target_words":-5,"words_per_chapter":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Value& d = r.json["data"];
  EXPECT_EQ(d["status"], "writing");
  for (auto key : {"title", "description", "genre", "tags", "writing_style_reference"}) EXPECT_EQ(d[key], "") << key;
  EXPECT_EQ(d["use_volumes"], false);
  EXPECT_EQ(d["auto_learn_style"], false);
  EXPECT_EQ(d["novel_type"], "long");
  EXPECT_EQ(d["target_words"], 1000000);
  EXPECT_EQ(d["words_per_chapter"], 3500);
  // Reading the novel again proves that the answer shows what was stored.
  EXPECT_EQ(Call("GET", "/api/novels/" + id).json["data"], d);
}

TEST_F(NovelsAPITest, MissingNovelsAndBadBodies) {
  auto get = Call("GET", "/api/novels/nope");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.json["message"], "小说不存在");
  EXPECT_EQ(get.json["error_code"], "RESOURCE_NOT_FOUND");
  // The novel is looked up before the body.
  EXPECT_EQ(Call("PUT", "/api/novels/nope", "not json").status, 404);
  EXPECT_EQ(Call("GET", "/api/novels/..").status, 404);

  // An array is valid JSON but not an object, and a word in a number field fails as well; both are
  // refused like unreadable text.
  for (std::string body : {"", "not json", "[]", R"({"target_words":"many"})"}) {
    auto r = Call("POST", "/api/novels", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json["error_code"], "BIZ_INVALID_REQUEST") << body;
  }
  std::string id = NewNovel();
  // Tags go in as a list, although answers show them as one joined string.
  EXPECT_EQ(Call("PUT", "/api/novels/" + id, R"({"tags":"x"})").status, 400);

  // Deleting a novel that does not exist is a success, so a repeated deletion does no harm to the
  // caller.
  auto del = Call("DELETE", "/api/novels/nope");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"code":0,"message":"success"})");
  EXPECT_EQ(Call("DELETE", "/api/novels/" + id).status, 200);
  EXPECT_EQ(Call("GET", "/api/novels/" + id).status, 404);
}

TEST_F(NovelsAPITest, ListingHasTheNewestFirst) {
  std::string a = NewNovel(R"({"title":"a"})");
  std::string b = NewNovel(R"({"title":"b"})");
  // Times are stored in whole seconds: give the two novels times far apart.
  for (auto [id, unix] : {std::pair{a, 4102444800LL}, std::pair{b, 946684800LL}}) {
    auto n = filestore::GetNovel(Store(), id);
    ASSERT_TRUE(n);
    n->updated_at = util::Time::FromUnix(unix);
    ASSERT_TRUE(filestore::writeNovelMeta(Store(), *n));
  }
  auto r = Call("GET", "/api/novels");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.json["data"].is_array());
  std::vector<std::string> ids;
  for (const auto& n : r.json["data"]) ids.push_back(n["id"]);
  // Positions are compared instead of the whole list, so other novels in the store would not
  // matter.
  auto pa = std::find(ids.begin(), ids.end(), a), pb = std::find(ids.begin(), ids.end(), b);
  ASSERT_NE(pa, ids.end());
  ASSERT_NE(pb, ids.end());
  EXPECT_LE(pa - ids.begin(), pb - ids.begin());
}

TEST_F(NovelsAPITest, QueueStatusWithoutTasks) {
  auto r = Call("GET", "/api/novels/" + NewNovel() + "/asset-queue-status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"current_chapter_title":"","queue_length":0})");
}

TEST_F(NovelsAPITest, StyleNotesNeedASignInAndAreReplacedWhole) {
  std::string id = NewNovel();
  SignIn();
  // Notes that were never written answer 200 with empty content, not a 404.
  auto empty = Call("GET", "/api/novels/" + id + "/style-features");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"code":0,"data":{"content":""}})");
  auto put = Call("PUT", "/api/novels/" + id + "/style-features", R"({"content":"短句多"})");
  EXPECT_EQ(put.body, R"({"code":0,"message":"success"})");
  EXPECT_EQ(Call("GET", "/api/novels/" + id + "/style-features").json["data"]["content"], "短句多");
  EXPECT_EQ(Call("PUT", "/api/novels/" + id + "/style-features", "x").status, 400);
  EXPECT_EQ(Call("PUT", "/api/novels/nope/style-features", R"({"content":"x"})").status, 404);
}

}  // namespace
}  // namespace editing_test
