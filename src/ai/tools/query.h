#pragma once
// The read-only tools through which a model looks into one novel: its
// metadata, chapters and their texts, volumes, the latest summaries, assets
// with their details, and what happened to an asset in one chapter.
#include "ai/tools/tool_base.h"

namespace ai::tools {

QUILLORY_TOOL_RECORD(QueryNovelInfoTool, QueryStore);         // query_novel_info
QUILLORY_TOOL_RECORD(QueryChaptersTool, QueryStore);          // query_chapters
QUILLORY_TOOL_RECORD(QueryChapterContentTool, QueryStore);    // query_chapter_content
QUILLORY_TOOL_RECORD(QueryAssetsTool, QueryStore);            // query_assets
QUILLORY_TOOL_RECORD(QueryAssetDetailTool, QueryStore);       // query_asset_detail
QUILLORY_TOOL_RECORD(QueryVolumesTool, QueryStore);           // query_volumes
QUILLORY_TOOL_RECORD(QueryPrevSummariesTool, QueryStore);     // query_prev_summaries
QUILLORY_TOOL_RECORD(QueryHistoricalDetailTool, QueryStore);  // query_historical_detail

}  // namespace ai::tools
