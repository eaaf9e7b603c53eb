/*
 * Answers a natural-language query about one novel with matching passages, written as JSON. The
 * arguments are decoded first, then the lookup VS turns the novel id into a vector store, and that
 * store's hits are listed with a count. Arguments that do not decode fail the call itself, while
 * trouble with the index or the search comes back as an ordinary result holding an "error" text
 * that the model can read.
 */
#include "ai/tools/semantic_search.h"

#include <climits>

#include "ai/vectorstore/embeddings.h"
#include "ai/vectorstore/manager.h"
#include "util/json.h"

namespace ai::tools {
namespace {

constexpr int64_t kDefaultTopK = 5;
constexpr size_t kContentBytes = 500;

// {"error": message}, written by the codec.
std::string SearchErrorResult(const std::string& message) {
  util::json::Value o = util::json::Value::object();
  o["error"] = message;
  return util::json::Dump(o);
}

}  // namespace

util::Result<SemanticSearchInput> DecodeSemanticSearchInput(const std::string& arguments) {
  auto v = util::json::Parse(arguments);
  if (!v) return util::Fail(v.error());
  SemanticSearchInput in;
  // A bare null counts as no arguments: both strings stay empty and TopK stays 0, which Invoke
  // later turns into 5.
  if (v->is_null()) return in;
  if (!v->is_object()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) +
                      " into Go value of type tools.SemanticSearchInput");
  }
  util::json::Reader r(*v, "SemanticSearchInput");
  r.Str("novel_id", in.NovelID).Str("query", in.Query).Int("top_k", in.TopK);
  if (!r.ok()) return util::Fail(*r.error());
  return in;
}

util::Result<ToolDescription> SemanticSearchTool::Describe(const CallContext& /*ctx*/) const {
  ToolDescription d;
  d.Name = "query_semantic_content";
  d.Description =
      "语义搜索小说正文，查找已经写出的具体情节片段。适用于「某个事件发生在哪一章」「某两个人之间的具体互动」这类问题。"
      "注意：角色的当前状态、位置、关系等信息无需语义搜索，请直接使用 query_assets 或 query_asset_detail 查询。";
  d.Params["novel_id"] = ToolParam{.Type = "string", .Description = "小说ID", .Required = true};
  d.Params["query"] = ToolParam{
      .Type = "string", .Description = "要搜索的内容描述，使用自然语言描述你想查找的情节", .Required = true};
  d.Params["top_k"] = ToolParam{.Type = "integer", .Description = "返回结果数量（可选，默认5）", .Required = false};
  return d;
}

util::Result<std::string> SemanticSearchTool::Invoke(const CallContext& ctx, const std::string& arguments) const {
  auto in = DecodeSemanticSearchInput(arguments);
  if (!in) return util::Fail(in.error());
  int64_t top_k = in->TopK <= 0 ? kDefaultTopK : in->TopK;
  // Search takes an int, so the value is bounded before the cast: 0 or -3 became 5 above, and
  // 3000000000 becomes 2147483647 here.
  if (top_k > INT_MAX) top_k = INT_MAX;

  if (!VS) return SearchErrorResult("语义搜索功能未启用或未初始化: 索引不存在");
  auto store = VS(in->NovelID);
  // An id that names no novel has no index to search, and none is opened for it.
  bool no_novel = !store && store.error().kind == util::ErrorKind::kNotFound;
  // A not-found error passes this check and goes on as an empty hit list, so an unknown novel gets
  // the "info" answer below; other lookup failures end here.
  if (!store && !no_novel) return SearchErrorResult("语义搜索功能未启用或未初始化: " + store.error().message);

  auto hits = no_novel ? util::Result<std::vector<ai::vectorstore::SearchResult>>(
                             std::vector<ai::vectorstore::SearchResult>{})
                       : (*store)->Search(ctx, in->NovelID, in->Query, static_cast<int>(top_k));
  if (!hits) {
    if (ai::vectorstore::IsNoEmbeddingModel(hits.error())) {
      return SearchErrorResult("语义搜索功能未配置向量模型，请在AI设置中配置向量模型");
    }
    return SearchErrorResult("语义搜索失败: " + hits.error().message);
  }
  if (hits->empty()) {
    return std::string(R"({"info": "未找到相关内容，可能小说尚未建立语义索引，或者没有与查询相关的情节。"})");
  }

  util::json::Ordered results = util::json::Ordered::array();
  for (const auto& h : *hits) {
    util::json::Ordered item = util::json::Ordered::object();
    item["chapter_id"] = h.ChapterID;
    item["chapter_title"] = h.ChapterTitle;
    item["chapter_index"] = h.ChapterIndex;
    // The limit counts bytes: a text of 500 passes whole, one of 501 is cut to its first 500 and
    // gets "..." added.
    item["content"] = h.Content.size() > kContentBytes ? h.Content.substr(0, kContentBytes) + "..." : h.Content;
    item["similarity"] = h.Similarity;
    if (!h.Summary.empty()) item["summary"] = h.Summary;
    results.push_back(std::move(item));
  }
  util::json::Ordered out = util::json::Ordered::object();
  // The number of hits listed in this answer, not of all matches in the novel.
  out["count"] = hits->size();
  out["query"] = in->Query;
  out["results"] = std::move(results);
  return util::json::Dump(out);
}

std::shared_ptr<AgentTool> NewSemanticSearchTool(vectorstore::Manager* manager) {
  return std::make_shared<SemanticSearchTool>(
      [manager](const std::string& novel_id) -> util::Result<std::shared_ptr<vectorstore::VectorStore>> {
        // Tested at each call rather than at construction, so a tool built without a manager still
        // exists and answers with an error. The pointer is captured without ownership, so a
        // manager that is given must outlive the tool.
        if (!manager) return util::Fail(vectorstore::kErrIndexMissing);
        return manager->GetVectorStore(novel_id);
      });
}

}  // namespace ai::tools
