/*
 * Drives the scene routes over HTTP on the process-wide test server and compares the answers with
 * what later reads, or the store itself, give back. The fixture makes a new novel for each test,
 * which keeps the scenes and assets of tests apart although they share one server and one store.
 * Helpers create scenes and assets through the routes; the store is used directly to set up state
 * or to look behind an answer. The tests go from single calls to a whole round in which assets,
 * scenes and a chapter depend on each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/store.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/id.h"
#include "util/json.h"

namespace {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using util::json::Value;

class ScenesApiTest : public ::testing::Test {
 protected:
  // The client and the novel are new for each test, while the app is shared, so a test must not
  // count on the store being empty outside its own novel.
  void SetUp() override {
    app_ = &testing_support::StartTestApp();
    client_ = std::make_unique<HttpClient>(app_->base_url);
    novel_ = util::GenerateID();
    // Scenes are made only for a novel that exists.
    filestore::Novel n;
    // The id is chosen here because Base() builds the request paths from novel_; the novel has to
    // be stored under exactly that id.
    n.id = novel_;
    n.title = "场景的小说";
    ASSERT_TRUE(filestore::CreateNovel(*app_->store, n));
  }

  std::string Base() const { return "/api/novels/" + novel_; }

  // An answer that is not JSON is recorded as a failure with its body, and a null value is
  // returned so that the helper itself does not read an empty result.
  static Value Json(const HttpResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }

  // Returns what the create route answered, which is not always what was stored: the answer keeps
  // the white space around the content, a later read does not.
  Value CreateScene(const std::string& body) {
    auto r = client_->Post(Base() + "/scenes", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r)["data"];
  }

  std::string CreateAsset(const std::string& body) {
    auto r = client_->Post(Base() + "/assets", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r)["data"]["id"];
  }

  // The whole body of a refusal: code -1 and a message, nothing else. Comparing it as a string
  // also catches an added field.
  static std::string Short(const std::string& message) {
    return util::json::Dump(Value{{"code", -1}, {"message", message}});
  }

  // Points to the shared app, which outlives the test; the fixture does not own it.
  const testing_support::TestApp* app_ = nullptr;
  std::unique_ptr<HttpClient> client_;
  std::string novel_;
};

TEST_F(ScenesApiTest, ListAndRead) {
  // A novel without scenes answers an empty array, not null, unlike the unset lists inside a
  // scene.
  EXPECT_EQ(client_->Get(Base() + "/scenes").body, R"({"code":0,"data":[]})");
  auto missing = client_->Get(Base() + "/scenes/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Short("scene not found: nope"));

  Value s = CreateScene(R"({"title":"雨夜","content":"  正文  \n","tags":["夜"]})");
  const std::string id = s["id"];
  EXPECT_EQ(s["content"], "  正文  \n");  // answered as sent
  auto r = client_->Get(Base() + "/scenes/" + id);
  ASSERT_EQ(r.status, 200);
  const std::string created = s["created_at"];
  // Compared as text to fix the order of the keys and the null of each list that was not sent. The
  // first scene gets index 1, the content comes back as "正文" without its spaces and newline, and
  // both times are equal because nothing has changed the scene since.
  EXPECT_EQ(r.body, R"({"code":0,"data":{"id":")" + id + R"(","novel_id":")" + novel_ +
                        R"(","title":"雨夜","index":1,"character_ids":null,"location_ids":null,"faction_ids":null,)"
                        R"("quest_ids":null,"item_ids":null,"content":"正文","used_in_chapters":null,"tags":["夜"],)"
                        R"("created_at":")" + created + R"(","updated_at":")" + created + R"("}})");
  Value list = Json(client_->Get(Base() + "/scenes"))["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "正文");
}

TEST_F(ScenesApiTest, CreateFromEmptyBody) {
  CreateScene(R"({"title":"a"})");
  CreateScene(R"({"title":"b"})");
  Value s = CreateScene("{}");
  // No index was sent, so the scene goes after the two already there: 1, 2, then 3.
  EXPECT_EQ(s["index"], 3);
  EXPECT_EQ(s["title"], "");
  for (const char* key : {"character_ids", "location_ids", "faction_ids", "quest_ids", "item_ids", "used_in_chapters",
                          "tags"}) {
    EXPECT_TRUE(s[key].is_null()) << key;
  }
  EXPECT_FALSE(s.contains("characters"));
  // A list sent empty is answered empty.
  Value e = CreateScene(R"({"tags":[],"character_ids":[]})");
  EXPECT_EQ(e["tags"], Value::array());
  EXPECT_EQ(e["character_ids"], Value::array());
  EXPECT_TRUE(e["item_ids"].is_null());

  // Broken JSON, a body that is not an object, a number sent as a string and a list sent as a
  // string are each refused with 400. An empty object is accepted above, so no field is required.
  for (const std::string bad : {"{", "[]", R"({"index":"1"})", R"({"tags":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_->Post(Base() + "/scenes", bad).status, 400);
  }
}

TEST_F(ScenesApiTest, UpdateReplacesEverythingButLinksAndCreation) {
  Value s = CreateScene(R"({"title":"t","index":5,"content":"c","character_ids":["x"],"tags":["t"]})");
  const std::string id = s["id"];
  auto stored = filestore::GetScene(*app_->store, novel_, id);
  ASSERT_TRUE(stored);
  // The link to a chapter is written through the store, so the update below has something to
  // preserve without a chapter being assembled first.
  stored->used_in_chapters = {"ch1"};
  ASSERT_TRUE(filestore::UpdateScene(*app_->store, *stored));
  // Longer than one second, so that updated_at changes even when times are written in whole
  // seconds. With a shorter wait the comparison below could find equal times.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // Only the title is sent. Content and lists are cleared as if sent empty, but an index left out
  // keeps its old value, 5, and the chapter links and the creation time stay.
  auto r = client_->Put(Base() + "/scenes/" + id, R"({"title":"新标题"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value d = Json(r)["data"];
  EXPECT_EQ(d["title"], "新标题");
  EXPECT_EQ(d["index"], 5);
  EXPECT_EQ(d["content"], "");
  EXPECT_TRUE(d["character_ids"].is_null());
  EXPECT_TRUE(d["tags"].is_null());
  EXPECT_EQ(d["used_in_chapters"], Value::array({"ch1"}));
  EXPECT_EQ(d["created_at"], s["created_at"]);
  EXPECT_NE(d["updated_at"], s["updated_at"]);
  auto back = filestore::GetScene(*app_->store, novel_, id);
  EXPECT_EQ(back->title, "新标题");
  EXPECT_TRUE(back->character_ids.empty());

  // A scene that does not exist gives 500 on update and delete, while reading one gives 404; the
  // message is the same.
  for (const std::string method : {"PUT", "DELETE"}) {
    auto m = client_->Request(method, Base() + "/scenes/ghost", "{}");
    EXPECT_EQ(m.status, 500) << method;
    EXPECT_EQ(m.body, Short("scene not found: ghost"));
  }
  // The refused PUT must not have created the scene it was meant to replace.
  EXPECT_FALSE(std::filesystem::exists(filestore::GetScenePath(*app_->store, novel_, "ghost")));

  EXPECT_EQ(client_->Delete(Base() + "/scenes/" + id).body, R"({"code":0,"message":"已删除"})");
  EXPECT_EQ(client_->Get(Base() + "/scenes/" + id).status, 404);
}

TEST_F(ScenesApiTest, ReorderIsNoSceneUpdate) {
  Value a = CreateScene(R"({"title":"A"})");
  Value b = CreateScene(R"({"title":"B"})");
  // The index comes from the place in the sent list, and an unknown id still uses up its place: B
  // gets 1, "nope" would be 2, A gets 3.
  auto r = client_->Put(Base() + "/scenes/reorder",
                        R"({"scene_ids":[")" + b["id"].get<std::string>() + R"(","nope",")" +
                            a["id"].get<std::string>() + "\"]}");
  EXPECT_EQ(r.body, R"({"code":0,"message":"已排序"})");
  Value list = Json(client_->Get(Base() + "/scenes"))["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "B");
  EXPECT_EQ(list[0]["index"], 1);
  EXPECT_EQ(list[1]["title"], "A");
  EXPECT_EQ(list[1]["index"], 3);
  // "reorder" stands where a scene id would in the path. A file of that name would mean that the
  // request was handled as an update of a scene called "reorder".
  EXPECT_FALSE(std::filesystem::exists(filestore::GetScenePath(*app_->store, novel_, "reorder")));
  // A missing list is accepted and sorts nothing; only a list of the wrong type is refused.
  EXPECT_EQ(client_->Put(Base() + "/scenes/reorder", "{}").body, R"({"code":0,"message":"已排序"})");
  EXPECT_EQ(client_->Put(Base() + "/scenes/reorder", R"({"scene_ids":1})").status, 400);
}

TEST_F(ScenesApiTest, ExtractAssets) {
  const std::string hero = CreateAsset(R"({"type":"character","name":"Alice"})");
  CreateAsset(R"({"type":"location","name":"长安","is_active":false})");
  // Names are matched without regard to case, so "alice" finds Alice. 长安 is in the text too, but
  // that asset is inactive, so location_ids stays null.
  auto r = client_->Post(Base() + "/scenes/extract-assets", R"({"content":"alice 走进长安"})");
  EXPECT_EQ(r.body, R"({"code":0,"data":{"character_ids":[")" + hero +
                        R"("],"location_ids":null,"faction_ids":null,"quest_ids":null,"item_ids":null}})");
  EXPECT_EQ(client_->Post(Base() + "/scenes/extract-assets", R"({"content":3})").status, 400);
}

TEST_F(ScenesApiTest, AssemblyRefusals) {
  EXPECT_EQ(client_->Post(Base() + "/scenes/assemble", "{}").body, Short("未选择场景"));
  EXPECT_EQ(client_->Post(Base() + "/scenes/assemble", R"({"scene_ids":[]})").status, 400);
  EXPECT_EQ(client_->Post(Base() + "/scenes/assemble", R"({"scene_ids":"x"})").status, 400);
  filestore::Novel novel;
  novel.id = novel_;
  // The fixture has already stored a novel under this id; creating it again must succeed.
  ASSERT_TRUE(filestore::CreateNovel(*app_->store, novel));
  Value s = CreateScene(R"({"content":"text"})");
  auto r = client_->Post(Base() + "/scenes/assemble",
                         R"({"scene_ids":[")" + s["id"].get<std::string>() + R"("],"target_chapter_id":"nope"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Short("chapter not found: nope"));
  // The refused assembly has left no link behind: the scene still counts as used in no chapter.
  EXPECT_EQ(Json(client_->Get(Base() + "/scenes/" + s["id"].get<std::string>()))["data"]["used_in_chapters"],
            nullptr);
}

// A writer's round: characters with relations and their trees, a batch switch, scenes put in
// order and assembled into a chapter that the chapter routes then show, the assets a text names,
// and a deleted scene that leaves the chapter.
TEST_F(ScenesApiTest, WritersRound) {
  filestore::Novel novel;
  novel.id = novel_;
  novel.title = "长河";
  ASSERT_TRUE(filestore::CreateNovel(*app_->store, novel));

  const std::string father = CreateAsset(R"({"type":"character","name":"林父","is_family_founder":true})");
  // The relations field is itself a string holding JSON, hence the escaped quotes inside the body.
  // The relation is stored on the son and points to the father.
  const std::string son = CreateAsset(R"({"type":"character","name":"林舟","relations":"[{\"target_id\":\")" +
                                      father + R"(\",\"relation_type\":\"father\",\"note\":\"\"}]"})");
  const std::string town = CreateAsset(R"({"type":"location","name":"渡口","is_active":false})");
  const std::string boat = CreateAsset(R"({"type":"item","name":"乌篷船"})");

  // The tree runs the other way from the stored relation: asked from the father, it finds the son
  // as his child.
  Value tree = Json(client_->Get(Base() + "/assets/" + father + "/family-tree"))["data"];
  ASSERT_EQ(tree["children"].size(), 1u);
  EXPECT_EQ(tree["children"][0]["asset"]["id"], son);
  Value forest = Json(client_->Get(Base() + "/family-tree"))["data"];
  // One tree only, rooted at the founder; the son appears inside it and not as a root of his own.
  ASSERT_EQ(forest.size(), 1u);
  EXPECT_EQ(forest[0]["asset"]["id"], father);

  // Both switches reverse the state the assets were created in: the town becomes active, the boat
  // inactive. The extraction near the end depends on this.
  ASSERT_EQ(client_->Post(Base() + "/assets/batch-activate", R"({"asset_ids":[")" + town + "\"]}").status, 200);
  ASSERT_EQ(client_->Post(Base() + "/assets/batch-deactivate", R"({"asset_ids":[")" + boat + "\"]}").status, 200);

  Value s1 = CreateScene(R"({"title":"启程","content":"林舟解开缆绳。","character_ids":[")" + son +
                         R"("],"location_ids":[")" + town + "\"]}");
  Value s2 = CreateScene(R"({"title":"夜泊","content":"船停在渡口。","item_ids":[")" + boat + "\"]}");
  const std::string id1 = s1["id"], id2 = s2["id"];
  // Created as 启程 then 夜泊, now reversed, so the chapter text below shows that the chosen order was
  // followed and not the order of creation.
  ASSERT_EQ(client_->Put(Base() + "/scenes/reorder", R"({"scene_ids":[")" + id2 + R"(",")" + id1 + "\"]}").status,
            200);
  Value ordered = Json(client_->Get(Base() + "/scenes"))["data"];
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0]["id"], id2);

  auto assembled = client_->Post(Base() + "/scenes/assemble", R"({"scene_ids":[")" + id2 + R"(",")" + id1 + "\"]}");
  ASSERT_EQ(assembled.status, 200) << assembled.body;
  Value chapter = Json(assembled)["data"];
  EXPECT_FALSE(Json(assembled).contains("meta"));
  EXPECT_EQ(chapter["title"], "场景组装章节");
  // The assembly answers index 0, while reading the chapter afterwards gives 1, so the answer's
  // index must not be taken for the chapter's place.
  EXPECT_EQ(chapter["index"], 0);
  const std::string chapter_id = chapter["id"];

  Value read = Json(client_->Get(Base() + "/chapters/" + chapter_id))["data"];
  // The contents are joined in the order of the ids sent, with one empty line between them.
  EXPECT_EQ(read["content"], "船停在渡口。\n\n林舟解开缆绳。");
  EXPECT_EQ(read["index"], 1);
  // The union of the assets named by both scenes. The boat is included although it is inactive,
  // since these ids come from the scenes and not from a search of the text.
  EXPECT_THAT(read["asset_ids"].get<std::vector<std::string>>(), ::testing::UnorderedElementsAre(son, town, boat));
  EXPECT_EQ(Json(client_->Get(Base() + "/scenes/" + id1))["data"]["used_in_chapters"], Value::array({chapter_id}));

  auto found = Json(client_->Post(Base() + "/scenes/extract-assets", R"({"content":"林舟在渡口上了乌篷船"})"))["data"];
  EXPECT_EQ(found["character_ids"], Value::array({son}));
  EXPECT_EQ(found["location_ids"], Value::array({town}));
  EXPECT_TRUE(found["item_ids"].is_null());  // the boat was switched off

  // Deleting a scene removes its id from the chapter's scene_ids, but the text it contributed
  // stays in the chapter.
  ASSERT_EQ(client_->Delete(Base() + "/scenes/" + id2).status, 200);
  auto stored = filestore::GetChapter(*app_->store, novel_, chapter_id);
  ASSERT_TRUE(stored);
  EXPECT_THAT(stored->scene_ids, ::testing::ElementsAre(id1));
  EXPECT_EQ(Json(client_->Get(Base() + "/chapters/" + chapter_id))["data"]["content"], read["content"]);
}

}  // namespace
