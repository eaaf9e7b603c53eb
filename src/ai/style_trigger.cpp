#include "ai/style_trigger.h"

namespace ai {

// The style learner does not exist yet; until it does, nothing is learned.
void triggerStyleLearningIfEnabled(filestore::FileStore* /*store*/, const std::string& /*novel_id*/,
                                   const std::string& /*content*/, int64_t /*chapter_index*/) {}

}  // namespace ai
