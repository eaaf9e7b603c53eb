#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "filestore/assets.h"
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
  void SetUp() override {
    app_ = &testing_support::StartTestApp();
    client_ = std::make_unique<HttpClient>(app_->base_url);
    novel_ = util::GenerateID();
  }

  std::string Base() const { return "/api/novels/" + novel_; }

  static Value Json(const HttpResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }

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

  static std::string Short(const std::string& message) {
    return util::json::Dump(Value{{"code", -1}, {"message", message}});
  }

  const testing_support::TestApp* app_ = nullptr;
  std::unique_ptr<HttpClient> client_;
  std::string novel_;
};

TEST_F(ScenesApiTest, ListAndRead) {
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
  stored->used_in_chapters = {"ch1"};
  ASSERT_TRUE(filestore::UpdateScene(*app_->store, *stored));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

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

  for (const std::string method : {"PUT", "DELETE"}) {
    auto m = client_->Request(method, Base() + "/scenes/ghost", "{}");
    EXPECT_EQ(m.status, 500) << method;
    EXPECT_EQ(m.body, Short("scene not found: ghost"));
  }
  EXPECT_FALSE(std::filesystem::exists(filestore::GetScenePath(*app_->store, novel_, "ghost")));

  EXPECT_EQ(client_->Delete(Base() + "/scenes/" + id).body, R"({"code":0,"message":"已删除"})");
  EXPECT_EQ(client_->Get(Base() + "/scenes/" + id).status, 404);
}

TEST_F(ScenesApiTest, ReorderIsNoSceneUpdate) {
  Value a = CreateScene(R"({"title":"A"})");
  Value b = CreateScene(R"({"title":"B"})");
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
  EXPECT_FALSE(std::filesystem::exists(filestore::GetScenePath(*app_->store, novel_, "reorder")));
  EXPECT_EQ(client_->Put(Base() + "/scenes/reorder", "{}").body, R"({"code":0,"message":"已排序"})");
  EXPECT_EQ(client_->Put(Base() + "/scenes/reorder", R"({"scene_ids":1})").status, 400);
}

TEST_F(ScenesApiTest, ExtractAssets) {
  const std::string hero = CreateAsset(R"({"type":"character","name":"Alice"})");
  CreateAsset(R"({"type":"location","name":"长安","is_active":false})");
  auto r = client_->Post(Base() + "/scenes/extract-assets", R"({"content":"alice 走进长安"})");
  EXPECT_EQ(r.body, R"({"code":0,"data":{"character_ids":[")" + hero +
                        R"("],"location_ids":null,"faction_ids":null,"quest_ids":null,"item_ids":null}})");
  EXPECT_EQ(client_->Post(Base() + "/scenes/extract-assets", R"({"content":3})").status, 400);
}

}  // namespace
