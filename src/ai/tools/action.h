#pragma once
// The action tools inside the current novel: create a chapter or an asset,
// find a chapter's id from its number, open a chapter in the editor, return to
// the novel's page, and replace a chapter's text.
#include <string>
#include <string_view>

#include "ai/tools/tool_base.h"

namespace ai::tools {

QUILLORY_TOOL_RECORD_WITH_STATS(CreateChapterTool, ChapterManager);         // create_chapter
QUILLORY_TOOL_RECORD(CreateAssetTool, AssetManager);                        // create_asset
QUILLORY_TOOL_RECORD(GetChapterIDByIndexTool, ActionStore);                 // get_chapter_id_by_index
QUILLORY_TOOL_RECORD(NavigateToEditorTool, ChapterManager);                 // navigate_to_editor
QUILLORY_TOOL_RECORD(NavigateToNovelPageTool, ActionStore);                 // navigate_to_novel_page
QUILLORY_TOOL_RECORD_WITH_STATS(UpdateChapterContentTool, ChapterManager);  // update_chapter_content

// A text escaped as a URL query component: a blank becomes "+", every byte other than ASCII
// letters, digits and "-", "_", ".", "~" becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

}  // namespace ai::tools
