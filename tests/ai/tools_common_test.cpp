// The shared conventions of the agent tools: the progress notice, the tolerant
// id decoding, the error texts and the descriptions of a tool list.
#include <gtest/gtest.h>

#include "ai/tools/common.h"
#include "util/json.h"
#include "util/utf8.h"

namespace ai::tools {
namespace {

// Pins the exact texts of the shared tool helpers, so changing one character of a message or one
// key's place breaks a test. Desc formats a notice, parses the line back and hands out data.desc,
// which lets the progress table compare wording alone while a separate test fixes the whole line.
// Decoding runs in two stages: flexibleUnmarshal or ParseArguments yields a parsed value or a
// failure, and DecodeInput takes that result and lets a callback read typed fields from it.
// FixedTool stands in for a real tool where the listing test needs a description that succeeds or
// fails on demand.
std::string Desc(const std::string& name, const std::string& args) {
  auto v = util::json::Parse(FormatToolCallForSSE(name, args));
  EXPECT_TRUE(v.has_value());
  return (*v)["data"]["desc"].get<std::string>();
}

TEST(ToolCallNotice, IsOneCompactLineWithSortedKeys) {
  EXPECT_EQ(FormatToolCallForSSE("create_chapter", R"({"title":"夜雨"})"),
            R"({"data":{"desc":"正在创建章节「夜雨」...","name":"create_chapter"},"type":"tool_call"})");
  // Arguments that do not parse still give a notice; the text just falls back to the wording
  // without a title.
  EXPECT_EQ(FormatToolCallForSSE("create_chapter", "not json"),
            R"({"data":{"desc":"正在创建新章节...","name":"create_chapter"},"type":"tool_call"})");
}

TEST(ToolCallNotice, ProgressTextByToolAndArguments) {
  // The rows mark where a value is used and where the generic text takes over. A known asset type
  // is translated, an unknown one or one in other case is shown as written, and an empty one still
  // counts as given. A value of the wrong kind is treated like a missing one, while a fractional
  // chapter index is cut, so 3.7 reads as 3.
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"query_assets", R"({"asset_type":"quest"})", "正在查询任务线列表..."},
      {"query_assets", R"({"asset_type":"monster"})", "正在查询monster列表..."},
      {"query_assets", R"({"asset_type":""})", "正在查询列表..."},
      {"query_assets", R"({"asset_type":3})", "正在查询资产列表..."},
      {"query_assets", R"({"asset_type":"Quest"})", "正在查询Quest列表..."},
      {"query_chapter_content", R"({"chapter_index":3.7})", "正在读取第3章内容..."},
      {"query_chapter_content", R"({"chapter_index":12})", "正在读取第12章内容..."},
      {"query_chapter_content", R"({"chapter_index":"3"})", "正在读取章节内容..."},
      {"change_data_path", R"({"new_path":"/data/n"})", "正在迁移数据到 /data/n ..."},
      {"change_data_path", "[1]", "正在修改数据存储位置..."},
      {"create_asset", R"({"name":"林舟"})", "正在创建资产「林舟」..."},
      {"create_asset", "{}", "正在创建新资产..."},
      {"get_chapter_id_by_index", "{}", "正在调用 get_chapter_id_by_index..."},
      {"query_historical_detail", "{}", "正在调用 query_historical_detail..."},
      {"update_chapter_content", "{}", "正在更新章节正文..."},
      {"list_novels", "", "正在查询小说列表..."},
      {"query_semantic_content", R"({"query":"雨夜"})", "正在语义搜索: 「雨夜」"},
  };
  for (const auto& c : cases) EXPECT_EQ(Desc(c.name, c.args), c.want) << c.name << " " << c.args;
}

TEST(SemanticSearchDescription, CutsTheQueryAtThirtyBytes) {
  // Twelve Chinese characters are 36 bytes: ten whole characters stay.
  EXPECT_EQ(FormatSemanticSearchDescription(R"({"query":"一二三四五六七八九十甲乙"})"),
            "正在语义搜索: 「一二三四五六七八九十...」");
  // Ten characters are exactly 30 bytes and stay whole, without the ellipsis.
  EXPECT_EQ(FormatSemanticSearchDescription(R"({"query":"一二三四五六七八九十"})"), "正在语义搜索: 「一二三四五六七八九十」");
  // A cut inside a character: its two bytes become replacement characters, the text stays valid.
  std::string cut = FormatSemanticSearchDescription(R"({"query":"a一二三四五六七八九十"})");
  EXPECT_TRUE(util::utf8::Valid(cut));
  // The leading letter shifts the cut: 1 byte plus nine characters of 3 bytes make 28, so 2 bytes
  // of the tenth fit below 30. Each of them turns into its own replacement character.
  EXPECT_EQ(cut, "正在语义搜索: 「a一二三四五六七八九\uFFFD\uFFFD...」");
  EXPECT_EQ(FormatSemanticSearchDescription(R"({"query":5})"), "正在搜索小说内容...");
  EXPECT_EQ(FormatSemanticSearchDescription("{"), "正在搜索小说内容...");
}

TEST(FlexibleUnmarshal, NumbersUnderIdKeysBecomeTexts) {
  // A key counts as an id key when "id" occurs anywhere in it, in either case, which is why
  // "width" is converted and "count" is not. Fractions round with ties to even: 2.5 gives "2", 3.5
  // gives "4". Nested objects are walked, but lists are left as they are, even when they hold
  // objects with id keys.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"chapter_id":42})", R"({"chapter_id":"42"})"},
      {R"({"chapter_id":7.0})", R"({"chapter_id":"7"})"},
      {R"({"chapter_id":2.5,"x_id":3.5})", R"({"chapter_id":"2","x_id":"4"})"},
      {R"({"Novel_ID":1})", R"({"Novel_ID":"1"})"},
      {R"({"width":3,"count":3})", R"({"count":3,"width":"3"})"},
      {R"({"outer":{"item_id":9}})", R"({"outer":{"item_id":"9"}})"},
      {R"({"list_id":[1,2]})", R"({"list_id":[1,2]})"},
      {R"({"ids":[{"item_id":1}]})", R"({"ids":[{"item_id":1}]})"},
      {R"({"chapter_id":"c1","flag_id":true})", R"({"chapter_id":"c1","flag_id":true})"},
  };
  for (const auto& c : cases) {
    auto v = flexibleUnmarshal(c.in);
    ASSERT_TRUE(v) << c.in;
    // The dump sorts keys, so the wanted texts list "count" before "width" although the input has
    // them the other way round.
    EXPECT_EQ(util::json::Dump(*v), c.want) << c.in;
  }
  EXPECT_FALSE(flexibleUnmarshal("{oops"));
}

TEST(FlexibleUnmarshal, AListIdStillFailsTheRecord) {
  std::string id;
  // The list passes through the tolerant step unchanged, so the refusal comes from reading the
  // field as a text.
  auto st = DecodeInput(flexibleUnmarshal(R"({"chapter_id":[1]})"), "NavigateToEditorInput",
                        [&](util::json::Reader& rd) { rd.Str("chapter_id", id); });
  EXPECT_FALSE(st);
}

TEST(DecodeInput, MatchesKeysWithoutCaseAndRefusesWrongKinds) {
  std::string novel;
  int64_t index = 0;
  auto read = [&](const std::string& args) {
    // Reset before each read, so a value left by an earlier call cannot pass for a decoded one.
    novel.clear();
    index = 0;
    return DecodeInput(ParseArguments(args), "QueryChapterContentInput",
                       [&](util::json::Reader& rd) { rd.Str("novel_id", novel).Int("chapter_index", index); });
  };
  ASSERT_TRUE(read(R"({"NOVEL_ID":"n1","Chapter_Index":4,"other":1})"));
  EXPECT_EQ(novel, "n1");
  EXPECT_EQ(index, 4);
  // A JSON null is accepted as arguments, whereas a list or an empty text further down is refused.
  EXPECT_TRUE(read("null"));
  // There is no conversion here: a number in quotes, a fraction for an integer and a number for a
  // text all fail. This is stricter than the progress notice, which cuts a fraction.
  EXPECT_FALSE(read(R"({"chapter_index":"4"})"));
  EXPECT_FALSE(read(R"({"chapter_index":1.5})"));
  EXPECT_FALSE(read(R"({"novel_id":5})"));
  EXPECT_FALSE(read("[1]"));
  EXPECT_FALSE(read(""));
}

TEST(ToolErrorf, PutsTheMessageUnderErrorWithCodecEscapes) {
  EXPECT_EQ(toolErrorf("获取章节列表失败: {}", "novel not found: abc"), R"({"error":"获取章节列表失败: novel not found: abc"})");
  EXPECT_EQ(ErrorResult("a<b>&\"c"), R"({"error":"a\u003cb\u003e\u0026\"c"})");
}

class FixedTool : public AgentTool {
 public:
  FixedTool(std::string name, bool fail) : name_(std::move(name)), fail_(fail) {}
  util::Result<ToolDescription> Describe(const CallContext&) const override {
    if (fail_) return util::Fail("describe failed: " + name_);
    return MakeDescription(name_, "d", {{"a", "string", "x", true}});
  }
  util::Result<std::string> Invoke(const CallContext&, const std::string&) const override { return "{}"; }

 private:
  std::string name_;
  bool fail_;
};

TEST(GetQueryToolInfos, KeepsOrderAndStopsAtTheFirstFailure) {
  auto ctx = CallContext::Background();
  auto empty = GetQueryToolInfos(ctx, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = GetQueryToolInfos(ctx, {std::make_shared<FixedTool>("b", false), std::make_shared<FixedTool>("a", false)});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Name, "b");
  EXPECT_TRUE((*two)[0].Params.at("a").Required);
  // Both "x" and "y" would fail, so the message checked below shows that the earlier failure in
  // list order is the one reported.
  auto bad = GetQueryToolInfos(ctx, {std::make_shared<FixedTool>("a", false), std::make_shared<FixedTool>("x", true),
                                     std::make_shared<FixedTool>("y", true)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "describe failed: x");
}

}  // namespace
}  // namespace ai::tools
