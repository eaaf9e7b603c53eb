#pragma once
// The manager of the per-novel semantic indexes, and the hook
// that files a saved chapter for re-indexing.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "ai/vectorstore/vector_store.h"
#include "util/error.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai::vectorstore {

// The failure of a lookup while there is no manager or semantic search is switched off.
inline constexpr const char* kErrIndexMissing = "索引不存在";

// Hands out one vector store per novel id (any text, the empty one included), and none while
// semantic search is switched off in the generation settings. Stores are made on first request
// and kept; switching the search off only stops handing them out.
class Manager {
 public:
  explicit Manager(filestore::FileStore* store, StoreOptions opts = {});
  ~Manager();  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  util::Result<std::shared_ptr<VectorStore>> GetVectorStore(const std::string& novel_id);
  // Ends every store's queue, waiting for running indexing to stop; later lookups fail.
  void Stop();
  filestore::FileStore* Store() const { return store; }

 private:
  filestore::FileStore* store;
  StoreOptions opts_;
  util::SharedMutex mu;
  std::map<std::string, std::shared_ptr<VectorStore>> vsMap GUARDED_BY(mu);
  bool stopped_ GUARDED_BY(mu) = false;
};

// True when the configuration has semantic search switched on.
bool SemanticSearchEnabled(filestore::FileStore* store);

// Files the chapter on its novel's re-index queue when semantic search is on and there is a
// manager. Never fails the caller.
void triggerSemanticIndexIfEnabled(Manager* m, const std::string& novel_id, const std::string& chapter_id);

}  // namespace ai::vectorstore
