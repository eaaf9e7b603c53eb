#pragma once
// The tool query_semantic_content: finds passages of a novel's chapter texts by meaning, through
// the novel's semantic index. It holds no store, only the lookup that yields the novel's vector
// store.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ai/base/tool.h"
#include "ai/vectorstore/vector_store.h"
#include "util/error.h"

namespace ai::vectorstore {
class Manager;
}

namespace ai::tools {

struct SemanticSearchInput {
  std::string NovelID;  // "novel_id"
  std::string Query;    // "query"
  int64_t TopK = 0;     // "top_k", absent: 0
};
// The arguments decoded into the record: keys matched without regard to letter case, a value of
// the wrong kind or a text that is no JSON object fails.
util::Result<SemanticSearchInput> DecodeSemanticSearchInput(const std::string& arguments);

using VectorStoreLookup =
    std::function<util::Result<std::shared_ptr<ai::vectorstore::VectorStore>>(const std::string& novel_id)>;

class SemanticSearchTool : public AgentTool {
 public:
  explicit SemanticSearchTool(VectorStoreLookup vs) : VS(std::move(vs)) {}
  util::Result<ToolDescription> Describe(const CallContext& ctx) const override;
  util::Result<std::string> Invoke(const CallContext& ctx, const std::string& arguments) const override;

  VectorStoreLookup VS;
};

// The tool as the assistant is given it: its lookup is that of the index manager (which answers
// "索引不存在" while semantic search is off; so does the tool without a manager).
std::shared_ptr<AgentTool> NewSemanticSearchTool(vectorstore::Manager* manager);

}  // namespace ai::tools
