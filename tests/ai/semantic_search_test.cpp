// The semantic search tool: its description, its fixed messages and the cut of long hits.
#include "ai/tools/semantic_search.h"

#include <gtest/gtest.h>

#include "ai/vector_store_support.h"
#include "ai/vectorstore/manager.h"
#include "util/json.h"

namespace {

using ai::CallContext;
using ai::tools::SemanticSearchTool;
using namespace vs_test;

// Runs the semantic search tool over a temporary store with a fake embedder and compares its JSON
// answers with fixed text or picks them apart by key. Chapters are added, IndexAll embeds them
// through manager_, and Invoke then searches that same manager, so a setting changed between two
// calls is seen by the second. A search finds hits only after IndexAll has run. Problems the tool
// can explain come back as a successful result holding an error or info key.
class SemanticSearchToolTest : public IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    ai::vectorstore::StoreOptions opts;
    // The factory hands out the fixture's embed_, so a test can still change how embedding behaves
    // once the manager exists, as the failing case does through embed_->fail.
    opts.embedder_factory = FakeFactory(embed_);
    manager_ = std::make_unique<ai::vectorstore::Manager>(&fs(), opts);
  }
  // The store is looked up at the moment of the call, through this, so a tool must not outlive the
  // fixture.
  SemanticSearchTool Tool() {
    return SemanticSearchTool([this](const std::string& id) { return manager_->GetVectorStore(id); });
  }
  // A failed call is recorded as a test failure and gives "". Tests that expect a failure call
  // Tool().Invoke themselves.
  std::string Invoke(const std::string& args) {
    auto r = Tool().Invoke(CallContext::Background(), args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or("");
  }
  util::json::Value InvokeJSON(const std::string& args) {
    auto v = util::json::Parse(Invoke(args));
    EXPECT_TRUE(v);
    return v.value_or(nullptr);
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void IndexAll() {
    auto vs = manager_->GetVectorStore(novel_);
    ASSERT_TRUE(vs);
    ASSERT_TRUE((*vs)->IndexAllChapters(CallContext::Background(), novel_));
  }
  // extra goes in just before the closing brace, so it must bring its own leading comma, as in
  // ,"top_k":2.
  std::string Args(const std::string& extra = "") {
    return R"({"novel_id":")" + novel_ + R"(","query":"甲")" + extra + "}";
  }

  std::unique_ptr<ai::vectorstore::Manager> manager_;
};

TEST_F(SemanticSearchToolTest, Description) {
  auto d = Tool().Describe(CallContext::Background());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "query_semantic_content");
  EXPECT_NE(d->Description.find("「某个事件发生在哪一章」"), std::string::npos);
  EXPECT_NE(d->Description.find("query_assets"), std::string::npos);
  ASSERT_EQ(d->Params.size(), 3u);
  EXPECT_TRUE(d->Params["novel_id"].Required);
  EXPECT_EQ(d->Params["novel_id"].Description, "小说ID");
  EXPECT_TRUE(d->Params["query"].Required);
  EXPECT_EQ(d->Params["top_k"].Type, "integer");
  EXPECT_FALSE(d->Params["top_k"].Required);
  EXPECT_EQ(d->Params["top_k"].Description, "返回结果数量（可选，默认5）");
}

TEST_F(SemanticSearchToolTest, NumberOfHits) {
  AddChapter("多段", Paragraphs(10, "甲"));
  IndexAll();
  struct Case {
    std::string extra;
    size_t want;
  };
  // A missing, zero or negative top_k falls back to 5, and the key is matched whatever its case.
  // Asking for 50 gives the 10 hits there are.
  for (const Case& c : {Case{"", 5}, Case{R"(,"top_k":0)", 5}, Case{R"(,"top_k":-3)", 5}, Case{R"(,"top_k":2)", 2},
                        Case{R"(,"TOP_K":3)", 3}, Case{R"(,"top_k":50)", 10}}) {
    auto v = InvokeJSON(Args(c.extra));
    ASSERT_TRUE(v.contains("results")) << v.dump();
    EXPECT_EQ(v["count"].get<size_t>(), c.want) << c.extra;
    EXPECT_EQ(v["results"].size(), c.want) << c.extra;
  }
}

// The cases share one fixture and run in order, each arranging its state on top of the one before,
// so they cannot be reordered freely.
TEST_F(SemanticSearchToolTest, FixedMessages) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"never indexed", [] {}, R"({"info": "未找到相关内容，可能小说尚未建立语义索引，或者没有与查询相关的情节。"})"},
      {"semantic search off", [&] { SetSemantic(false); },
       R"({"error":"语义搜索功能未启用或未初始化: 索引不存在"})"},
      {"no embedding model", [&] {
         // Undoes the previous case, so that the lack of an embedding model is what stops the
         // search.
         SetSemantic(true);
         SetProviders({Provider("p", true, "k", {Model("c", "chat")})});
       },
       R"({"error":"语义搜索功能未配置向量模型，请在AI设置中配置向量模型"})"},
      {"the embedding call fails", [&] {
         SetProviders({Provider("p", true, "k", {Model("e", "embedding")})});
         embed_->fail = [](const std::vector<std::string>&, size_t) { return true; };
       },
       R"({"error":"语义搜索失败: 生成查询向量失败: fake provider refused"})"},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(Invoke(Args()), c.want) << c.name;
  }
  // Without a manager the assistant's lookup says the index does not exist.
  EXPECT_EQ(ai::tools::NewSemanticSearchTool(nullptr)->Invoke(CallContext::Background(), Args()).value(),
            R"({"error":"语义搜索功能未启用或未初始化: 索引不存在"})");

  // Arguments that cannot be used (a top_k given as a string and no query, or text that is not
  // JSON) fail the call itself instead of giving an error object.
  auto bad = Tool().Invoke(CallContext::Background(), R"({"novel_id":"x","top_k":"5"})");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(Tool().Invoke(CallContext::Background(), "not json"));
}

TEST_F(SemanticSearchToolTest, HitsAsTheModelSeesThem) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "甲";  // 600 bytes
  const std::string a = AddChapter("长", long_text, "长章的摘要");
  // The mixed text matches the query less well than the pure one, which fixes the order of the two
  // hits.
  const std::string b = AddChapter("短", Paragraphs(1, "乙") + "甲");
  IndexAll();
  const std::string out = Invoke(Args(R"(,"top_k":2)"));
  // Keys in byte order outside, in record order inside; the 500-byte cut splits a character.
  EXPECT_TRUE(out.starts_with(R"({"count":2,"query":"甲","results":[{"chapter_id":")" + a +
                              R"(","chapter_title":"长","chapter_index":1,"content":")"))
      << out;
  auto v = util::json::Parse(out).value();
  const std::string content = v["results"][0]["content"].get<std::string>();
  // 500 = 166 × 3 + 2, so 166 whole characters stay and the two leftover bytes of the next each
  // become a U+FFFD before the dots.
  std::string want = long_text.substr(0, 166 * 3) + "\xEF\xBF\xBD\xEF\xBF\xBD...";
  EXPECT_EQ(content, want);
  EXPECT_NEAR(v["results"][0]["similarity"].get<double>(), 1.0, 1e-5);
  EXPECT_EQ(v["results"][0]["summary"], "长章的摘要");
  EXPECT_EQ(v["results"][1]["chapter_id"], b);
  // This chapter was added without a summary, and the key is then left out rather than sent empty.
  EXPECT_FALSE(v["results"][1].contains("summary"));
  EXPECT_FALSE(v["results"][1].contains("chunk_index"));
  EXPECT_LT(out.find("\"similarity\""), out.find("\"summary\""));
}

}  // namespace
