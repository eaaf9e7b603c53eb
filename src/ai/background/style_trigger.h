#pragma once
// Style learning after a chapter save: hands the chapter to the style learner
// when the novel learns its writer's style. Never fails the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "filestore/config.h"

namespace filestore {
class FileStore;
}

namespace ai {

class StyleQueue;

// Files a style-learning task on the engine's style queue (`queue` gives it, made on first use)
// when the text is not empty, the novel learns its style and a provider with a model is
// configured; otherwise only logs.
void triggerStyleLearningIfEnabled(const std::function<StyleQueue&()>& queue, filestore::FileStore* store,
                                   const std::string& novel_id, const std::string& content,
                                   int64_t chapter_index);

// The provider and model of style learning: the last active provider marked default, else the
// first active one (a copy); its last model marked default, else its first model ("" without
// models). None when no provider is active.
std::pair<std::optional<filestore::AIProvider>, std::string> getDefaultProviderAndModel(
    filestore::FileStore* store);

}  // namespace ai
