/*
 * Assembles the tool lists for the different agents and indexes a list by tool name. Each builder
 * wraps a borrowed store pointer in shared tool objects, and the assistant lists are made by
 * joining the smaller ones. ToolsByName then asks every tool to describe itself and shares
 * ownership with the list.
 */
#include "ai/tools/toolsets.h"

#include "ai/tools/action.h"
#include "ai/tools/novel.h"
#include "ai/tools/query.h"
#include "ai/tools/settings.h"

namespace ai::tools {

ToolList BuildQueryTools(QueryStore* store) {
  return {
      std::make_shared<QueryNovelInfoTool>(store),     std::make_shared<QueryChaptersTool>(store),
      std::make_shared<QueryChapterContentTool>(store), std::make_shared<QueryAssetsTool>(store),
      std::make_shared<QueryAssetDetailTool>(store),   std::make_shared<QueryVolumesTool>(store),
      std::make_shared<QueryPrevSummariesTool>(store), std::make_shared<QueryHistoricalDetailTool>(store),
  };
}

ToolList BuildGeneralTools(GeneralStore* store) {
  return {
      std::make_shared<ListNovelsTool>(store),
      std::make_shared<SwitchNovelTool>(store),
      std::make_shared<CreateNovelTool>(store),
      std::make_shared<UpdateNovelTool>(store),
  };
}

ToolList BuildNovelAssistantTools(FileStoreAdapter* store, std::shared_ptr<AgentTool> semantic_search) {
  ToolList out = BuildQueryTools(store);
  // A null entry must stay out of the list, because ToolsByName dereferences each element.
  if (semantic_search) out.push_back(std::move(semantic_search));
  for (auto& t : BuildGeneralTools(store)) out.push_back(std::move(t));
  for (auto& t : BuildActionTools(store)) out.push_back(std::move(t));
  return out;
}

ToolList BuildGeneralAssistantTools(FileStoreAdapter* store) {
  ToolList out = BuildGeneralTools(store);
  for (auto& t : BuildActionTools(store)) out.push_back(std::move(t));
  return out;
}

ToolList BuildChapterAgentTools(QueryStore* store) {
  return {
      std::make_shared<QueryChapterContentTool>(store),
      std::make_shared<QueryAssetsTool>(store),
      std::make_shared<QueryAssetDetailTool>(store),
  };
}

// Stops at the first tool whose Describe fails and returns that error, never a partial map. The
// map sorts by name, so the list's order is lost here.
util::Result<ToolMap> ToolsByName(const CallContext& ctx, const ToolList& tools) {
  ToolMap out;
  for (const auto& t : tools) {
    auto d = t->Describe(ctx);
    if (!d) return util::Fail(d.error());
    // With two tools of the same name, the later one replaces the earlier without an error.
    out[d->Name] = t;
  }
  return out;
}

}  // namespace ai::tools
