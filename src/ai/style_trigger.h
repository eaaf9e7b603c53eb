#pragma once
// Style learning after a chapter save: hands the chapter to the style learner
// when the novel learns its writer's style. Never fails the caller.
#include <cstdint>
#include <string>

namespace filestore {
class FileStore;
}

namespace ai {

void triggerStyleLearningIfEnabled(filestore::FileStore* store, const std::string& novel_id,
                                   const std::string& content, int64_t chapter_index);

}  // namespace ai
