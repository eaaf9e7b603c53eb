/*
 * Drives the asset routes of a novel over HTTP and checks the answers, often byte for byte,
 * together with the files they leave on disk. Each test makes its own novel, so its lists and
 * directories start empty although the application is shared. Requests go through HttpClient,
 * while state that no request can set, such as the current status and the chapter history, is
 * written through the filestore functions on the application's own store and then read back over
 * HTTP.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "filestore/assets.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/id.h"
#include "util/json.h"

namespace {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using util::json::Value;

// There is no TearDown: tests are kept apart by the novel id generated in SetUp, so new tests
// should address assets through Base() and AssetsDir().
class AssetsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = &testing_support::StartTestApp();
    client_ = std::make_unique<HttpClient>(app_->base_url);
    novel_ = util::GenerateID();
    // Assets are made only for a novel that exists.
    filestore::Novel n;
    n.id = novel_;
    n.title = "资产的小说";
    ASSERT_TRUE(filestore::CreateNovel(*app_->store, n));
  }

  std::string Base() const { return "/api/novels/" + novel_; }
  // Below this directory each kind has its own folder, such as characters, factions or others, and
  // an asset is the file <id>.md in it. The tests use that layout to see where an asset was put.
  std::string AssetsDir() const { return app_->data_dir + "/novels/" + novel_ + "/assets"; }

  // A body that does not parse fails the test and prints itself, but a null value still comes
  // back, so the caller is not left with an empty result to dereference.
  static Value Json(const HttpResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }

  // Creates an asset through the API and gives its answer's data.
  Value Create(const std::string& body) {
    auto r = client_->Post(Base() + "/assets", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r)["data"];
  }

  // The body is compared whole, so an extra key such as data or error_code fails as surely as a
  // wrong message does.
  void ExpectShortError(const HttpResponse& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, util::json::Dump(Value{{"code", -1}, {"message", message}}));
  }

  const testing_support::TestApp* app_ = nullptr;
  std::unique_ptr<HttpClient> client_;
  std::string novel_;
};

TEST_F(AssetsApiTest, CreateBindsLenientlyAndAnswersEveryKey) {
  // Three lenient points in one body: "AGE" is matched without regard to case, the number 30.50 is
  // accepted for a text field and keeps its trailing zero, and the unknown key is ignored.
  auto r = client_->Post(Base() + "/assets", R"({"type":"character","name":"林","AGE":30.50,"unknown":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole answer, keys in their order; a time never set would be the zero time.
  Value data = Json(r)["data"];
  // The id and the time are generated, so they are taken from the answer and put into the expected
  // text. Using `created` twice also demands that a new asset's updated_at equals its created_at.
  const std::string id = data["id"];
  const std::string created = data["created_at"];
  EXPECT_EQ(r.body, R"({"code":0,"data":{"id":")" + id + R"(","novel_id":")" + novel_ +
                        R"(","type":"character","name":"林","sub_type":"","age":"30.50","gender":"","background":"",)"
                        R"("ability":"","relations":"","is_family_founder":false,"description":"",)"
                        R"("dialogue_reference":"","location":"","purpose":"","foreshadowing":"","resolution":"",)"
                        R"("related_chapters":"","content":"","current_status":"","historical_indexes":null,)"
                        R"("appear_chapter":0,"end_chapter":0,"is_active":true,"invalid_chapter":0,"created_at":")" +
                        created + R"(","updated_at":")" + created + R"("}})");

  struct Case {
    std::string age_json;
    std::string want;
  };
  // A number keeps the text it was written with: 1e3 stays "1e3" and does not become "1000", and
  // -0 keeps its sign. Reading it as a double first would lose that. A string loses only its
  // quotes, and null gives the empty text.
  const Case ages[] = {{"30", "30"}, {"1e3", "1e3"}, {"-2", "-2"}, {"-0", "-0"}, {"0", "0"}, {"\"三十\"", "三十"}, {"null", ""}};
  for (const auto& c : ages) {
    SCOPED_TRACE(c.age_json);
    Value d = Create(R"({"type":"character","age":)" + c.age_json + "}");
    EXPECT_EQ(d["age"], c.want);
  }
}

TEST_F(AssetsApiTest, CreateRefusals) {
  // A boolean is neither number, string nor null, so the age field refuses it, and the error names
  // the offending value.
  ExpectShortError(client_->Post(Base() + "/assets", R"({"type":"character","age":true})"), 400,
                   "cannot unmarshal true into FlexString");
  ExpectShortError(client_->Post(Base() + "/assets", R"({"name":"x"})"), 400, "资产类型不能为空");
  auto wrong = client_->Post(Base() + "/assets", R"({"type":"item","name":5})");
  EXPECT_EQ(wrong.status, 400);
  auto not_json = client_->Post(Base() + "/assets", "{");
  EXPECT_EQ(not_json.status, 400);
  size_t files = 0;
  // The iterator throws on a missing directory, so this also needs the assets directory to exist
  // before the first asset is stored.
  for (const auto& e : std::filesystem::recursive_directory_iterator(AssetsDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u) << "no asset was written";
}

TEST_F(AssetsApiTest, ActiveFlagAndOtherTypes) {
  Value on = Create(R"({"type":"item","name":"on"})");
  Value off = Create(R"({"type":"item","name":"off","is_active":false})");
  // "setting" has no folder of its own, so the asset is filed under others while its type stays
  // usable as a filter below.
  Value setting = Create(R"({"type":"setting","name":"world"})");
  EXPECT_TRUE(on["is_active"].get<bool>());
  EXPECT_FALSE(off["is_active"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() + "/others/" + setting["id"].get<std::string>() + ".md"));

  // Collects asset names for a query. An empty result comes as null instead of an array, which is
  // why the type is tested before the loop.
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    Value d = Json(client_->Get(Base() + "/assets" + query))["data"];
    if (d.is_array()) {
      for (const auto& a : d) out.push_back(a["name"]);
    }
    return out;
  };
  // Two assets match and their order is not part of the check. The other queries match one asset
  // each.
  EXPECT_THAT(ids("?is_active=true"), ::testing::UnorderedElementsAre("on", "world"));
  EXPECT_THAT(ids("?is_active=1"), ::testing::ElementsAre("off"));  // anything but "true" keeps the inactive
  EXPECT_THAT(ids("?type=item&is_active=false"), ::testing::ElementsAre("off"));
  EXPECT_THAT(ids("?type=setting"), ::testing::ElementsAre("world"));

  const std::string sid = setting["id"];
  auto up = client_->Put(Base() + "/assets/" + sid, R"({"type":"setting","name":"world2"})");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Json(client_->Get(Base() + "/assets/" + sid))["data"]["name"], "world2");
  EXPECT_EQ(client_->Delete(Base() + "/assets/" + sid).body, R"({"code":0,"message":"success"})");
  // A second delete answers 500 and names the id, while reading the same missing asset answers 404
  // with a fixed text. Clients see two different forms for one condition.
  ExpectShortError(client_->Delete(Base() + "/assets/" + sid), 500, "asset not found: " + sid);
  ExpectShortError(client_->Get(Base() + "/assets/" + sid), 404, "资产不存在");
}

TEST_F(AssetsApiTest, EmptyListIsNull) {
  // An empty list is null, not [], and the same holds when a filter leaves nothing of a list that
  // has entries. The novel-wide family tree differs and gives [].
  EXPECT_EQ(client_->Get(Base() + "/assets").body, R"({"code":0,"data":null})");
  Create(R"({"type":"item","name":"a"})");
  EXPECT_EQ(client_->Get(Base() + "/assets?type=quest").body, R"({"code":0,"data":null})");
}

TEST_F(AssetsApiTest, UpdateReplacesTextsAndKeepsWhatTheRequestCannotSet) {
  // The inactive flag and chapter 2 are not the defaults (true and 0), so an update that reset
  // them would show.
  Value a = Create(R"({"type":"character","name":"甲","description":"d","is_active":false,"appear_chapter":2})");
  const std::string id = a["id"];
  // What the chapter-asset pipeline keeps on the asset.
  auto stored = filestore::GetAsset(*app_->store, novel_, id);
  ASSERT_TRUE(stored);
  stored->current_status = "受伤";
  // The time has a fraction and an offset, so the comparison below also shows that both survive
  // storing and answering unchanged.
  stored->historical_indexes = {{"c1", "第一章", "登场", "p", *util::Time::Parse("2024-03-05T21:07:09.25+08:00")}};
  ASSERT_TRUE(filestore::UpdateAsset(*app_->store, *stored));

  // The request changes the type and leaves out description and appear_chapter. Absent texts and
  // absent numbers are treated differently, as the checks below show.
  auto r = client_->Put(Base() + "/assets/" + id, R"({"type":"faction","name":"甲","is_active":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value d = Json(r)["data"];
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["type"], "faction");
  EXPECT_EQ(d["description"], "");           // absent texts are emptied
  EXPECT_FALSE(d["is_active"].get<bool>());  // null keeps the stored flag
  // Unlike the description, an absent chapter number keeps its stored value.
  EXPECT_EQ(d["appear_chapter"], 2);
  EXPECT_EQ(d["current_status"], "受伤");
  EXPECT_EQ(d["created_at"], a["created_at"]);
  ASSERT_TRUE(d["historical_indexes"].is_array());
  EXPECT_EQ(d["historical_indexes"][0]["created_at"], "2024-03-05T21:07:09.25+08:00");
  // The folder follows the type, so changing the type has to move the file. If the old one stayed,
  // the same id would exist in two folders.
  EXPECT_FALSE(std::filesystem::exists(AssetsDir() + "/characters/" + id + ".md"));
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() + "/factions/" + id + ".md"));

  // Without a type the asset moves to "others".
  ASSERT_EQ(client_->Put(Base() + "/assets/" + id, R"({"name":"甲"})").status, 200);
  EXPECT_TRUE(std::filesystem::exists(AssetsDir() + "/others/" + id + ".md"));

  // The asset is looked up before the body is read: an unknown id with a body that is not JSON
  // gives 404, not 400.
  ExpectShortError(client_->Put(Base() + "/assets/missing", "not json"), 404, "资产不存在");
  EXPECT_EQ(client_->Put(Base() + "/assets/" + id, R"({"is_active":"yes"})").status, 400);
}

TEST_F(AssetsApiTest, BatchRoutesWinOverTheAssetParameter) {
  // Both assets start inactive. Only the first is named in the request, so the second shows that
  // nothing else is touched.
  Value a = Create(R"({"type":"item","name":"a","is_active":false})");
  Value b = Create(R"({"type":"quest","name":"b","is_active":false})");
  // The word after /assets/ stands where an asset id could stand, so the route must not take it
  // for one. The id "nope" names no asset; it is passed over, and the call still succeeds for the
  // others.
  auto r = client_->Post(Base() + "/assets/batch-activate",
                         R"({"asset_ids":[")" + a["id"].get<std::string>() + R"(","nope"]})");
  EXPECT_EQ(r.body, R"({"code":0,"message":"success"})");
  EXPECT_TRUE(filestore::GetAsset(*app_->store, novel_, a["id"])->is_active);
  EXPECT_FALSE(filestore::GetAsset(*app_->store, novel_, b["id"])->is_active);

  r = client_->Post(Base() + "/assets/batch-deactivate", R"({"asset_ids":[")" + a["id"].get<std::string>() + "\"]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(filestore::GetAsset(*app_->store, novel_, a["id"])->is_active);

  // An empty list is a valid request that changes nothing. A list that is missing, null or not an
  // array is refused.
  EXPECT_EQ(client_->Post(Base() + "/assets/batch-activate", R"({"asset_ids":[]})").status, 200);
  for (const std::string body : {"{}", R"({"asset_ids":null})", R"({"asset_ids":"x"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(client_->Post(Base() + "/assets/batch-deactivate", body).status, 400);
  }
}

TEST_F(AssetsApiTest, FamilyTrees) {
  // Without characters the novel-wide tree is an empty array, while the tree of a single asset
  // that is not a character is null.
  EXPECT_EQ(client_->Get(Base() + "/family-tree").body, R"({"code":0,"data":[]})");
  Value item = Create(R"({"type":"item","name":"sword"})");
  EXPECT_EQ(client_->Get(Base() + "/assets/" + item["id"].get<std::string>() + "/family-tree").body,
            R"({"code":0,"data":null})");

  // The child is created first because the parent's relations have to name its id.
  Value child = Create(R"({"type":"character","name":"子","is_active":false})");
  const std::string cid = child["id"];
  // The relations field is a text that itself holds JSON, hence the escaped quotes. The entry is
  // read from its owner's side: relation_type "child" makes the target a child of this asset.
  Value parent = Create(R"({"type":"character","name":"父","relations":"[{\"target_id\":\")" + cid +
                        R"(\",\"relation_type\":\"child\",\"note\":\"长子\"}]"})");
  const std::string pid = parent["id"];

  Value tree = Json(client_->Get(Base() + "/assets/" + pid + "/family-tree"))["data"];
  EXPECT_EQ(tree["asset"]["name"], "父");
  EXPECT_EQ(tree["relations"][0]["note"], "长子");
  // Only the node is missing: the relation that points to it is still listed on the parent, as the
  // line above shows.
  EXPECT_EQ(tree["children"], Value::array());  // the inactive child is left out
  tree = Json(client_->Get(Base() + "/assets/" + pid + "/family-tree?include_inactive=true"))["data"];
  ASSERT_EQ(tree["children"].size(), 1u);
  EXPECT_EQ(tree["children"][0]["asset"]["id"], cid);
  // A node without relations has null there, but its children are an empty array.
  EXPECT_TRUE(tree["children"][0]["relations"].is_null());
  EXPECT_EQ(tree["children"][0]["children"], Value::array());

  // The child hangs below its parent and is not a second root. It is there although inactive and
  // although the query did not ask for inactive assets.
  Value forest = Json(client_->Get(Base() + "/family-tree"))["data"];
  ASSERT_EQ(forest.size(), 1u);
  EXPECT_EQ(forest[0]["children"].size(), 1u);
}

TEST_F(AssetsApiTest, HistoricalDetail) {
  Value a = Create(R"({"type":"character","name":"甲"})");
  const std::string id = a["id"];
  auto stored = filestore::GetAsset(*app_->store, novel_, id);
  // The index lists c1 and c2, and the detail files written below are for c1 and c3. So c1 has
  // both and is answered, c3 has a file but no listing and gives 404, and c2 is listed without a
  // file and gives 500.
  stored->historical_indexes = {{"c1", "第一章", "s", "", util::Time::Now()},
                                {"c2", "第二章", "s", "", util::Time::Now()}};
  ASSERT_TRUE(filestore::UpdateAsset(*app_->store, *stored));
  filestore::HistoricalDetail d{"c1", "第一章", id, "s", "全部经过", *util::Time::Parse("2024-03-05T21:07:09+08:00")};
  ASSERT_TRUE(filestore::WriteHistoricalDetail(*app_->store, novel_, id, d));
  filestore::HistoricalDetail unlisted = d;
  unlisted.chapter_id = "c3";
  ASSERT_TRUE(filestore::WriteHistoricalDetail(*app_->store, novel_, id, unlisted));

  auto r = client_->Get(Base() + "/assets/" + id + "/historical-detail/c1");
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chapter_id":"c1","chapter_title":"第一章","asset_id":")" + id +
                        R"(","summary":"s","detail":"全部经过","created_at":"2024-03-05T21:07:09+08:00"}})");
  ExpectShortError(client_->Get(Base() + "/assets/" + id + "/historical-detail/c3"), 404, "未找到该章节的历史记录");
  ExpectShortError(client_->Get(Base() + "/assets/" + id + "/historical-detail/c2"), 500, "读取历史详情失败");
  ExpectShortError(client_->Get(Base() + "/assets/missing/historical-detail/c1"), 404, "资产不存在");

  // The detail file is the one the path's ids name, also when the asset file holds another id.
  const std::string path = AssetsDir() + "/characters/" + id + ".md";
  std::string text;
  {
    // The inner block closes the reader before the same file is opened again for writing.
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = text.find("\nid: ");
  ASSERT_NE(at, std::string::npos) << text;
  // The marker "\nid: " is 5 characters long, so the value starts at at + 5. The search for its
  // end starts at at + 1 to step over the newline that begins the marker. With at = 10 and the id
  // "abc", the value runs from 15 to the newline at 18, which is 3 characters.
  text.replace(at + 5, text.find('\n', at + 1) - (at + 5), "renamed");
  // The stream is a temporary that closes at the end of the statement, so the new text is on disk
  // before the request below reads it.
  std::ofstream(path) << text;
  r = client_->Get(Base() + "/assets/" + id + "/historical-detail/c1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r)["data"]["detail"], "全部经过");
}

}  // namespace
