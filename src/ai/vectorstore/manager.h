#pragma once
// The process-wide manager of the per-novel semantic indexes, and the hook
// that files a saved chapter for re-indexing.
#include <string>

namespace filestore {
class FileStore;
}

namespace ai::vectorstore {

// Creates the process-wide manager over the store once; later calls do nothing.
void InitGlobalManager(filestore::FileStore* store);

// Files the chapter on its novel's re-index queue when semantic search is on and the manager
// exists. Never fails the caller.
void triggerSemanticIndexIfEnabled(const std::string& novel_id, const std::string& chapter_id);

}  // namespace ai::vectorstore
