/*
 * Takes a novel's volumes through their HTTP routes and compares statuses, messages and JSON
 * fields. The first test follows one volume from creation to deletion, and each step builds on the
 * state the last one left, so its steps cannot be reordered. The second sends requests that must
 * fail and builds each expected reply from the case's message.
 */
#include "editing_fixture.h"

namespace editing_test {
namespace {

class VolumesAPITest : public EditingAPITest {};

TEST_F(VolumesAPITest, CreateListUpdateDelete) {
  std::string novel = NewNovel();
  std::string base = "/api/novels/" + novel + "/volumes";
  auto none = Call("GET", base);
  // A novel without volumes lists null, not an empty array.
  EXPECT_EQ(none.body, R"({"code":0,"data":null})");

  auto made = Call("POST", base, R"({"title":"第二卷","description":"abc"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const Value v = made.json["data"];
  EXPECT_EQ(v["volume_num"], 0);
  EXPECT_EQ(v["description"], "abc");
  // Searches the raw text, so the name may not turn up at any depth.
  EXPECT_EQ(made.body.find("chapter_orders"), std::string::npos);
  std::string vid = v["id"];
  auto second = Call("POST", base, R"({"title":"第三卷","volume_num":3})");
  auto list = Call("GET", base);
  ASSERT_EQ(list.json["data"].size(), 2u);
  EXPECT_EQ(list.json["data"][0]["id"], vid);
  EXPECT_EQ(list.json["data"][0]["description"], "abc\n");  // read back from the file's body
  EXPECT_EQ(list.json["data"][1]["volume_num"], 3);

  struct Case {
    std::string body;
    std::string title;
    int64_t num;
  };
  // The cases run in order on the same volume. A missing or null field keeps its value, so 7 lasts
  // through the second and third; an empty title and a 0 are values and are stored.
  std::vector<Case> cases = {
      {R"({"volume_num":7})", "第二卷", 7},
      {"{}", "第二卷", 7},
      {R"({"volume_num":null,"title":""})", "", 7},
      {R"({"volume_num":0,"title":"新"})", "新", 0},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", base + "/" + vid, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(r.json["data"]["title"], c.title) << c.body;
    EXPECT_EQ(r.json["data"]["volume_num"], c.num) << c.body;
  }

  auto del = Call("DELETE", base + "/" + vid);
  EXPECT_EQ(del.body, R"({"code":0,"message":"删除成功"})");
  EXPECT_EQ(Call("GET", base).json["data"].size(), 1u);
  // Within an existing novel, deleting an unknown volume succeeds; an unknown novel fails, as the
  // table below shows.
  EXPECT_EQ(Call("DELETE", base + "/gone").status, 200);
}

TEST_F(VolumesAPITest, FailuresAnswerShortReplies) {
  std::string novel = NewNovel();
  std::string base = "/api/novels/" + novel + "/volumes";
  struct Case {
    std::string method, path, body;
    long status;
    std::string message;
  };
  // The unknown volume gets 404 although its body is no JSON: existence is checked before the body
  // is.
  std::vector<Case> cases = {
      {"POST", base, R"({"title":""})", 400, "参数错误"},
      {"POST", base, "{}", 400, "参数错误"},
      {"POST", base, "nope", 400, "参数错误"},
      {"POST", "/api/novels/nope/volumes", R"({"title":"x"})", 404, "小说不存在"},
      {"PUT", base + "/gone", "not json", 404, "卷不存在"},
      {"DELETE", "/api/novels/nope/volumes/v", "", 500, "删除失败"},
      {"GET", "/api/novels/nope/volumes", "", 500, "获取卷列表失败"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, R"({"code":-1,"message":")" + c.message + "\"}");
  }
  auto made = Call("POST", base, R"({"title":"x"})");
  EXPECT_EQ(Call("PUT", base + "/" + made.json["data"]["id"].get<std::string>(), "[1]").body,
            R"({"code":-1,"message":"参数错误"})");
}

}  // namespace
}  // namespace editing_test
