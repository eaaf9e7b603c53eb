#pragma once
// The tools each agent is given, in the order their descriptions are bound to
// the model. The store views given must outlive the tools.
#include <map>
#include <memory>
#include <string>

#include "ai/tools/common.h"
#include "ai/tools/store.h"

namespace ai::tools {

// query_novel_info, query_chapters, query_chapter_content, query_assets, query_asset_detail,
// query_volumes, query_prev_summaries, query_historical_detail.
ToolList BuildQueryTools(QueryStore* store);
// list_novels, switch_novel, create_novel, update_novel.
ToolList BuildGeneralTools(GeneralStore* store);

// The assistant in a novel's conversation (25 tools): the eight query tools, the semantic
// search tool, the four novel tools and the twelve action tools. The semantic search tool is
// made by its own package (over the index manager) and passed in; a null one is left out.
ToolList BuildNovelAssistantTools(FileStoreAdapter* store, std::shared_ptr<AgentTool> semantic_search);
// The assistant in the general conversation (16 tools): the four novel tools and the twelve
// action tools.
ToolList BuildGeneralAssistantTools(FileStoreAdapter* store);
// The chapter agent (3 tools): query_chapter_content, query_assets, query_asset_detail.
ToolList BuildChapterAgentTools(QueryStore* store);

// The tools by the name their description carries (the form the tool-calling loop takes).
using ToolMap = std::map<std::string, std::shared_ptr<AgentTool>>;
util::Result<ToolMap> ToolsByName(const CallContext& ctx, const ToolList& tools);

}  // namespace ai::tools
