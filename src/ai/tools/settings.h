#pragma once
// The action tools that reach beyond one novel: the model providers, the data
// folder, the stored generation defaults and the model-call log; and the
// twelve action tools given to the assistant in every conversation.
#include "ai/tools/common.h"
#include "ai/tools/tool_base.h"

namespace ai::tools {

QUILLORY_TOOL_RECORD(ListProvidersTool, ProviderReader);           // list_providers
QUILLORY_TOOL_RECORD(ChangeDataPathTool, DataPathManager);         // change_data_path
QUILLORY_TOOL_RECORD(UpdateGenerationConfigTool, ConfigManager);   // update_generation_config
QUILLORY_TOOL_RECORD(QueryAILogsTool, AILogReader);                // query_ai_logs
QUILLORY_TOOL_RECORD(CreateProviderTool, ProviderManager);         // create_provider
QUILLORY_TOOL_RECORD(AddModelTool, ProviderManager);               // add_model

// list_providers, change_data_path, update_generation_config, query_ai_logs, create_chapter,
// create_asset, get_chapter_id_by_index, navigate_to_editor, navigate_to_novel_page,
// update_chapter_content, create_provider, add_model: every one over the given store, which
// must outlive them.
ToolList BuildActionTools(ActionStore* store);

}  // namespace ai::tools
