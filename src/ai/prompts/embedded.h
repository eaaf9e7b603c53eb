#pragma once
// The template files built into the executable (generated from src/ai/prompts/templates by the
// build; see cmake/EmbedTemplates.cmake). Paths are relative to src/ai/prompts and begin with
// "templates/"; the table is in lexical order of paths.
#include <cstddef>
#include <string_view>

namespace ai::prompts::embedded {

struct File {
  std::string_view path;
  std::string_view data;
};

extern const File kFiles[];
extern const size_t kFileCount;

}  // namespace ai::prompts::embedded
