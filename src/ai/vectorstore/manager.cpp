#include "ai/vectorstore/manager.h"

namespace ai::vectorstore {

// The semantic index does not exist yet: there is no manager to create and nothing to index.
void InitGlobalManager(filestore::FileStore* /*store*/) {}

void triggerSemanticIndexIfEnabled(const std::string& /*novel_id*/, const std::string& /*chapter_id*/) {}

}  // namespace ai::vectorstore
