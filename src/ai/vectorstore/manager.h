#pragma once
// The manager of the per-novel semantic indexes, and the hook
// that files a saved chapter for re-indexing.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/vectorstore/vector_store.h"
#include "util/error.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace ai::vectorstore {

// The failure of a lookup while there is no manager or semantic search is switched off.
inline constexpr const char* kErrIndexMissing = "索引不存在";

// Hands out one vector store per stored novel (and one for the empty id, the search over all
// novels), and none while semantic search is switched off in the generation settings. An id that
// names no novel gets none either: kErrIndexMissing with ErrorKind::kNotFound, and nothing opened.
// Stores are made on first request; past kMaxOpenStores the least recently used idle ones (no
// work queued or running, nobody holding them) are closed, and made again on their next request.
// Switching the search off only stops handing them out.
class Manager {
 public:
  static constexpr size_t kMaxOpenStores = 8;

  explicit Manager(filestore::FileStore* store, StoreOptions opts = {});
  ~Manager();  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  util::Result<std::shared_ptr<VectorStore>> GetVectorStore(const std::string& novel_id);
  // The number of stores open now (for tests).
  size_t OpenStores();
  // Ends every store's queue, waiting for running indexing to stop; later lookups fail.
  void Stop();
  filestore::FileStore* Store() const { return store; }

 private:
  filestore::FileStore* store;
  StoreOptions opts_;
  util::SharedMutex mu;
  struct Open {
    std::shared_ptr<VectorStore> vs;
    uint64_t last_use = 0;
  };
  // Takes out of vsMap the least recently used idle stores past kMaxOpenStores, for the caller to
  // let go of outside the lock.
  std::vector<std::shared_ptr<VectorStore>> evictLocked() REQUIRES(mu);
  std::map<std::string, Open> vsMap GUARDED_BY(mu);
  uint64_t uses_ GUARDED_BY(mu) = 0;
  bool stopped_ GUARDED_BY(mu) = false;
};

// True when the configuration has semantic search switched on.
bool SemanticSearchEnabled(filestore::FileStore* store);

// Files the chapter on its novel's re-index queue when semantic search is on and there is a
// manager. Never fails the caller.
void triggerSemanticIndexIfEnabled(Manager* m, const std::string& novel_id, const std::string& chapter_id);

}  // namespace ai::vectorstore
