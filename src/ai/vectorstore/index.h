#pragma once
// The storage of the semantic index: one SQLite file ("vectorstore/index.db" of the data folder)
// holding every indexed chunk of every novel with its embedding vector, and one metadata row per
// indexed novel. Searches score every chunk of a novel against the query vector (exhaustive
// cosine similarity). The vectors are decoded from their stored JSON form once per opened index
// and kept in memory; a chapter this index re-indexes or deletes is changed in the copy, other
// writes of this index and any change by another connection make it be read again.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/vectorstore/sqlite.h"
#include "util/error.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/rfc3339.h"

namespace ai::vectorstore {

struct VectorChunk {
  std::string ID;
  std::string NovelID;
  std::string ChapterID;
  std::string ChapterTitle;
  int64_t ChapterIndex = 0;
  int64_t ChunkIndex = 0;
  std::string Content;
  std::vector<double> Vector;  // not part of the JSON form
  util::Time CreatedAt;
  util::Time UpdatedAt;
};

struct SearchResult {
  std::string ChapterID;
  std::string ChapterTitle;
  int64_t ChapterIndex = 0;
  std::string Content;
  double Similarity = 0;
  int64_t ChunkIndex = 0;
  std::string Summary;  // filled by the vector store; left out of the JSON form when empty
};

struct IndexMetadata {
  std::string NovelID;
  util::Time LastIndexedAt;
  int64_t ChunkCount = 0;
  std::string Version;
};

util::json::Ordered ToJSON(const VectorChunk& c);
util::json::Ordered ToJSON(const SearchResult& r);
util::json::Ordered ToJSON(const IndexMetadata& m);

// 0 when the lengths differ, a vector is empty or either has no length; otherwise
// a·b / (|a| |b|), every sum taken over the positions in order in 64-bit floats.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

// The stored form of a vector: a JSON array of numbers, each in the shortest form that reads
// back to the same value. Fails for a NaN or infinite component.
util::Result<std::string> EncodeVector(const std::vector<double>& v);
// The stored form read back; fails for anything but a JSON array of finite numbers.
util::Result<std::vector<double>> DecodeVector(std::string_view bytes);
// The same into a buffer of the caller's; false when the bytes are no such array.
bool DecodeVectorInto(std::string_view bytes, std::vector<double>& out);

// The exchange ordering: for each position i, every later candidate with a strictly greater
// similarity is swapped into i. Only the first `positions` places are settled (all when it is at
// least the number of candidates - 1). Exposed for tests.
struct Candidate {
  double similarity;
  uint32_t row;
};
void ExchangeOrder(std::vector<Candidate>& c, size_t positions);

class VectorIndex {
 public:
  // Creates the folder of the file (mode 0755), opens the database (WAL, busy time-out 5000 ms)
  // and runs the schema script.
  static util::Result<std::unique_ptr<VectorIndex>> NewVectorIndex(const std::string& db_path);
  ~VectorIndex();

  // All chunks in one transaction; an existing id gets the new content, vector and updated_at.
  util::Status UpsertChunks(const std::vector<VectorChunk>& chunks);
  // Every chunk of the chapter, whatever its novel.
  util::Status DeleteChapterChunks(const std::string& chapter_id);
  // The novel's chunks and its metadata row, in one transaction.
  util::Status DeleteNovelChunks(const std::string& novel_id);
  // A chapter's re-indexing in one transaction: its stored chunks (whatever their novel) are
  // replaced by the new ones, so a failure leaves the old ones in place. Failures read
  // "删除旧索引失败: ..." or "保存索引失败: ...".
  util::Status ReplaceChapterChunks(const std::string& chapter_id, const std::vector<VectorChunk>& chunks);
  // The rebuild's swap, in one transaction: the novel's stored chunks are removed except those of
  // the chapters in `keep_chapters`, the new chunks are written, and the metadata row is written
  // with the number of the novel's rows after the swap (its chunk_count is set here). The chunks
  // are staged first (see Rebuild).
  util::Status ReplaceNovelChunks(const std::string& novel_id, const std::vector<VectorChunk>& chunks,
                                  const std::vector<std::string>& keep_chapters, IndexMetadata meta);

  // A rebuild of one novel's chunks that holds no more than a chapter in memory: Stage writes
  // one chapter's chunks at a time into a staging table of this index's connection alone (a
  // temporary table, so neither "index.db" nor another connection ever sees it), and Swap puts
  // everything staged in place in one transaction. Until the swap, searches and the other
  // operations of the index go on over the stored chunks, with no lock of the index held between
  // the steps. What is still staged when the object goes is dropped.
  class Rebuild {
   public:
    ~Rebuild();
    Rebuild(const Rebuild&) = delete;
    Rebuild& operator=(const Rebuild&) = delete;
    // One chapter's chunks, in one transaction of the staging table: all of them or none.
    // Failures read "序列化向量失败: ..." or "插入chunk失败: ...".
    util::Status Stage(const std::vector<VectorChunk>& chunks);
    // The swap of ReplaceNovelChunks with the staged chunks, in the order they were staged.
    util::Status Swap(const std::vector<std::string>& keep_chapters, IndexMetadata meta);
    size_t Staged() const { return staged_; }

   private:
    friend class VectorIndex;
    Rebuild(VectorIndex& idx, std::string novel_id, int64_t id)
        : idx_(idx), novel_id_(std::move(novel_id)), id_(id) {}
    VectorIndex& idx_;
    std::string novel_id_;
    int64_t id_;
    size_t staged_ = 0;
  };
  util::Result<std::unique_ptr<Rebuild>> BeginRebuild(const std::string& novel_id);
  // The chunks staged by the rebuilds under way (for tests).
  int64_t StagedChunks();
  // The best matches of the novel's chunks (all novels' when the id is empty), best first; every
  // candidate when topK <= 0 or topK >= the number of candidates.
  util::Result<std::vector<SearchResult>> Search(const std::vector<double>& query, const std::string& novel_id,
                                                 int topK);
  util::Result<int64_t> GetNovelChunkCount(const std::string& novel_id);
  util::Status UpdateMetadata(const IndexMetadata& meta);
  // "索引不存在" when the novel has no row.
  util::Result<IndexMetadata> GetMetadata(const std::string& novel_id);
  util::Status Close();

  const std::string& Path() const { return dbPath; }
  // Bytes held by the decoded copies of the vectors (for the benchmark's figures).
  size_t CachedBytes() const;

 private:
  struct Snapshot;
  VectorIndex() = default;
  util::Status upsertLocked(const std::vector<VectorChunk>& chunks) REQUIRES(conn_mu_);
  util::Status updateMetadataLocked(const IndexMetadata& meta) REQUIRES(conn_mu_);
  util::Result<int64_t> countLocked(const std::string& novel_id) REQUIRES(conn_mu_);
  util::Result<std::shared_ptr<const Snapshot>> snapshot(const std::string& novel_id) REQUIRES_SHARED(mu);
  util::Result<std::shared_ptr<Snapshot>> loadSnapshot(const std::string& novel_id);
  std::shared_ptr<Snapshot> loadSideBySide(const std::string& novel_id) REQUIRES(conn_mu_);
  // After this index replaced or deleted a chapter's rows (under the exclusive lock, so no search
  // holds a copy): the copies leave the old rows out and take the new ones at their end.
  void applyChapterChange(const std::string& chapter_id, const std::vector<VectorChunk>& added) REQUIRES(mu);
  void invalidate();

  std::string dbPath;
  mutable util::SharedMutex mu;  // orders this index's operations: writers exclusive, readers shared
  util::Mutex conn_mu_;           // one statement at a time on the connection
  sql::Database db GUARDED_BY(conn_mu_);
  mutable util::Mutex cache_mu_;  // the decoded copies
  std::map<std::string, std::shared_ptr<Snapshot>> cache_ GUARDED_BY(cache_mu_);
  int64_t cache_version_ GUARDED_BY(cache_mu_) = -1;  // the file's data_version the copies were read at
  int64_t last_rebuild_ GUARDED_BY(conn_mu_) = 0;      // the number of the latest rebuild begun
};

}  // namespace ai::vectorstore
