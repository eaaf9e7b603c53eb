#pragma once
// The semantic index of one novel: chapters cut into chunks, embedded through the writer's
// embedding model, stored in the vector index, and searched by the meaning of a query text.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/base/call_context.h"
#include "ai/vectorstore/chunker.h"
#include "ai/vectorstore/embeddings.h"
#include "ai/vectorstore/index.h"
#include "ai/vectorstore/queue.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace filestore {
class FileStore;
}

namespace ai::vectorstore {

// What tests may change of a store; the defaults are those of the running system.
struct StoreOptions {
  EmbedderFactory embedder_factory = DefaultEmbedderFactory();
  std::shared_ptr<QueueClock> clock = SystemQueueClock();
  std::chrono::milliseconds debounce = IndexQueue::kDebounce;
};

class VectorStore {
 public:
  // Opens "vectorstore/index.db" of the store's data folder as it is now.
  static util::Result<std::shared_ptr<VectorStore>> NewVectorStore(filestore::FileStore* store,
                                                                   const StoreOptions& opts = {});
  ~VectorStore();

  // (Re)indexes one chapter: every step that can fail comes before the chapter's old chunks are
  // replaced, and the replacement is one transaction.
  util::Status IndexChapter(const CallContext& ctx, const std::string& novel_id, const std::string& chapter_id);
  // Rebuilds the novel's index. Chapters are embedded and staged one at a time and swapped in
  // with one transaction at the end; searches answer from the old chunks until then. Chapters that
  // fail keep their old chunks, and when every chapter with text fails nothing changes and the
  // rebuild fails.
  util::Status IndexAllChapters(const CallContext& ctx, const std::string& novel_id);
  // The chunks most similar to the query (all novels' when the id is empty), best first, each with
  // its chapter's summary when it has one.
  util::Result<std::vector<SearchResult>> Search(const CallContext& ctx, const std::string& novel_id,
                                                 const std::string& query, int topK);

  util::Status DeleteChapterIndex(const std::string& chapter_id);
  util::Status DeleteNovelIndex(const std::string& novel_id);
  util::Result<IndexMetadata> GetMetadata(const std::string& novel_id);
  void EnqueueIndex(const std::string& novel_id, const std::string& chapter_id) { queue->Enqueue(novel_id, chapter_id); }
  // Runs the task on the store's indexing worker, after the indexing before it.
  bool RunIndexing(std::function<void(const CallContext&)> task) { return queue->Post(std::move(task)); }
  // Ends the queue (cancelling a running indexing), then closes the database handle.
  void Close();
  void ResetEmbedder() { embedder.Reset(); }

  // The index of the data folder in use now (for tests and status).
  VectorIndex& Index();
  IndexQueue& Queue() { return *queue; }
  EmbeddingManager& Embeddings() { return embedder; }

 private:
  VectorStore(filestore::FileStore* fs, std::shared_ptr<VectorIndex> idx, const StoreOptions& opts);
  // The index of "vectorstore/index.db" in the store's data folder as it is now: once the data
  // folder has been moved or copied elsewhere, the index there is opened (the old one stays open
  // while calls that took it still run). A writer takes it, and writes, under the store's
  // WriteHold, so the folder cannot change in between and nothing is written into a folder the
  // store has left.
  util::Result<std::shared_ptr<VectorIndex>> currentIndex();
  std::vector<VectorChunk> buildChunks(const std::string& novel_id, const std::string& chapter_id,
                                       const std::string& title, int64_t index_in_novel,
                                       const std::vector<std::string>& texts) const;
  static void writeMetadata(VectorIndex& index, const std::string& novel_id, const util::Time& when);

  filestore::FileStore* store;
  util::Mutex index_mu_;
  std::shared_ptr<VectorIndex> index GUARDED_BY(index_mu_);
  EmbeddingManager embedder;
  Chunker chunker{100, 350, 250};
  std::unique_ptr<IndexQueue> queue;  // last: its worker ends before the rest goes
};

}  // namespace ai::vectorstore
