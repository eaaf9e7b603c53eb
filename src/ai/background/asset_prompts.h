#pragma once
// The built-in prompt texts of the chapter-asset pipeline, used when a template
// cannot be rendered, and the reply formats of automatic asset creation.
#include <cstdint>
#include <string>

namespace ai {

// The system prompt of a character's dynamic record; an early chapter (later chapters exist)
// gets the note that only its history is recorded.
std::string FallbackCharacterDynamicSystem(bool early_chapter, int64_t chapter_index);
// The system prompt of a quest's progress record.
std::string FallbackQuestProgressSystem();
// The system prompt of a new character's profile; the kinship rules and the list of existing
// characters only when `surname_instruction` is not empty.
std::string FallbackAutoCreateCharacterSystem(const std::string& surname_instruction);

// The reply format of a new asset of a type other than character.
struct AutoCreateFormat {
  std::string json_schema;  // one JSON object on one line
  std::string word_limit;
};
AutoCreateFormat AutoCreateFormatFor(const std::string& asset_type);
// The system prompt of a new asset of another type.
std::string FallbackAutoCreateAssetSystem(const std::string& asset_type, const std::string& type_label);

}  // namespace ai
