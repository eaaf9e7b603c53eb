#pragma once
// The tools that list the writer's novels, move the conversation to another
// novel, create a novel and change a novel's basic information.
#include "ai/tools/tool_base.h"

namespace ai::tools {

QUILLORY_TOOL_RECORD(ListNovelsTool, GeneralStore);   // list_novels
QUILLORY_TOOL_RECORD(SwitchNovelTool, GeneralStore);  // switch_novel
QUILLORY_TOOL_RECORD(CreateNovelTool, GeneralStore);  // create_novel
QUILLORY_TOOL_RECORD(UpdateNovelTool, GeneralStore);  // update_novel

}  // namespace ai::tools
