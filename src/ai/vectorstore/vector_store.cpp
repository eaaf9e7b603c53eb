/*
 * Cuts chapter text into chunks, has them embedded, keeps the vectors in a database index under
 * the data folder, and answers similarity queries from it. Operations reach the index through
 * currentIndex, which follows a change of data folder, and work on a shared_ptr copy that keeps
 * their index open. Writers take the file store's WriteHold first and index_mu_ second, and they
 * embed before taking the hold for the write. One chapter is replaced directly, while a whole
 * novel is staged and swapped in. The queue's worker calls back into IndexChapter, so the queue
 * has to end before the index is closed.
 */
#include "ai/vectorstore/vector_store.h"

#include <algorithm>
#include <set>

#include "filestore/chapters.h"
#include "filestore/store.h"
#include "logging/logger.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/log.h"

namespace ai::vectorstore {
namespace {

// The first number is what the embedder returned and the second what was asked for: 3 vectors for
// 4 chunks reads "got 3, want 4".
util::Error Mismatch(size_t vectors, size_t chunks) {
  return util::Error("向量数量与分段数量不匹配: got " + std::to_string(vectors) + ", want " + std::to_string(chunks));
}

std::string IndexPathIn(const std::string& data_path) {
  return util::JoinPath({data_path, "vectorstore", "index.db"});
}

// Opens the index at path. The caller holds the store's WriteHold (opening may make the folder
// and the database), and the index is closed under it too: closing writes the database's log
// back into it, which must not meet a data-folder change half way.
util::Result<std::shared_ptr<VectorIndex>> OpenIndex(filestore::FileStore* fs, const std::string& path) {
  auto idx = VectorIndex::NewVectorIndex(path);
  if (!idx) return util::Fail(idx.error());
  // The deleter runs on whichever thread drops the last reference, possibly a search that outlived
  // a folder change, so it takes the hold itself. It keeps fs as a bare pointer, so the file store
  // must outlive every handle made here.
  return std::shared_ptr<VectorIndex>(idx->release(), [fs](VectorIndex* p) {
    filestore::FileStore::WriteHold writing(*fs);
    delete p;
  });
}

}  // namespace

util::Result<std::shared_ptr<VectorStore>> VectorStore::NewVectorStore(filestore::FileStore* fs,
                                                                       const StoreOptions& opts) {
  // One hold covers both reading the data path and opening the index, so the path cannot go stale
  // between the two.
  filestore::FileStore::WriteHold writing(*fs);
  auto idx = OpenIndex(fs, IndexPathIn(fs->GetDataPath()));
  if (!idx) return util::Fail(idx.error());
  return std::shared_ptr<VectorStore>(new VectorStore(fs, std::move(*idx), opts));
}

VectorStore::VectorStore(filestore::FileStore* fs, std::shared_ptr<VectorIndex> idx, const StoreOptions& opts)
    : store(fs), index(std::move(idx)), embedder(fs, opts.embedder_factory) {
  // Built in the body, when the embedder, chunker and index already exist, because the callback
  // needs them all. It captures a bare this, which stays valid because both Close and the
  // destructor end the queue first.
  queue = std::make_unique<IndexQueue>(
      [this](const CallContext& ctx, const std::string& novel_id, const std::string& chapter_id) {
        return IndexChapter(ctx, novel_id, chapter_id);
      },
      opts.clock, opts.debounce);
}

// The index is not closed here: its handle goes with the last shared_ptr. After an earlier Close
// this is a second call on the queue, so IndexQueue::Close has to accept being repeated.
VectorStore::~VectorStore() { queue->Close(); }

void VectorStore::Close() {
  // Must come before index_mu_ is taken: an indexing still running takes that mutex in
  // currentIndex, and waiting for it with the mutex held would never end.
  queue->Close();
  filestore::FileStore::WriteHold writing(*store);
  util::MutexLock lk(index_mu_);
  (void)index->Close();
}

util::Result<std::shared_ptr<VectorIndex>> VectorStore::currentIndex() {
  // The hold comes before the index's mutex, as for every writer (a folder change waits for the
  // holds, so taking them the other way round could wait on each other).
  filestore::FileStore::WriteHold writing(*store);
  const std::string path = IndexPathIn(store->GetDataPath());
  util::MutexLock lk(index_mu_);
  // The index is reopened only when the path differs. If opening fails, the member keeps the old
  // index, the caller gets the error, and the next call tries again.
  if (index->Path() != path) {
    auto moved = OpenIndex(store, path);
    if (!moved) return util::Fail(moved.error());
    // This drops only the store's own reference. When it was the last one, the old index is closed
    // right here, and its deleter takes a hold inside the one already held.
    index = std::move(*moved);
  }
  return index;
}

// Falls back to the index opened last when the current one cannot be opened. The reference carries
// no ownership: it stays good only until a later call replaces the member, so don't keep it across
// a folder change.
VectorIndex& VectorStore::Index() {
  if (auto idx = currentIndex()) return **idx;
  util::MutexLock lk(index_mu_);
  return *index;
}

util::Status VectorStore::DeleteChapterIndex(const std::string& chapter_id) {
  // Held from choosing the index to the end of the delete. currentIndex takes its own hold inside
  // this one, so holds must be able to nest on one thread.
  filestore::FileStore::WriteHold writing(*store);
  auto idx = currentIndex();
  if (!idx) return util::Fail(idx.error());
  return (*idx)->DeleteChapterChunks(chapter_id);
}

util::Status VectorStore::DeleteNovelIndex(const std::string& novel_id) {
  filestore::FileStore::WriteHold writing(*store);
  auto idx = currentIndex();
  if (!idx) return util::Fail(idx.error());
  return (*idx)->DeleteNovelChunks(novel_id);
}

util::Result<IndexMetadata> VectorStore::GetMetadata(const std::string& novel_id) {
  auto idx = currentIndex();
  if (!idx) return util::Fail(idx.error());
  return (*idx)->GetMetadata(novel_id);
}

// Gives one chunk per text, in the same order and without a vector. Callers rely on that order
// when they assign vector i to chunk i.
std::vector<VectorChunk> VectorStore::buildChunks(const std::string& novel_id, const std::string& chapter_id,
                                                  const std::string& title, int64_t index_in_novel,
                                                  const std::vector<std::string>& texts) const {
  const util::Time now = util::NowLocal();
  std::vector<VectorChunk> chunks;
  chunks.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    VectorChunk c;
    // The third text of chapter "c1" gets "c1-", the first eight characters of a generated id,
    // then "-2". The generated part is drawn anew for each chunk, so indexing a chapter again does
    // not reuse its old ids.
    c.ID = chapter_id + "-" + util::GenerateID().substr(0, 8) + "-" + std::to_string(i);
    c.NovelID = novel_id;
    c.ChapterID = chapter_id;
    c.ChapterTitle = title;
    c.ChapterIndex = index_in_novel;
    c.ChunkIndex = static_cast<int64_t>(i);
    c.Content = texts[i];
    c.CreatedAt = now;
    c.UpdatedAt = now;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

void VectorStore::writeMetadata(VectorIndex& index, const std::string& novel_id, const util::Time& when) {
  // Counted after the chapter's chunks were replaced, so the number covers the whole novel. A
  // failed count is recorded as 0 and a failed update is ignored: the chunks are already written,
  // and the indexing still counts as done.
  int64_t count = index.GetNovelChunkCount(novel_id).value_or(0);
  (void)index.UpdateMetadata(IndexMetadata{novel_id, when, count, "1.0"});
}

util::Status VectorStore::IndexChapter(const CallContext& ctx, const std::string& novel_id,
                                       const std::string& chapter_id) {
  auto chapter = filestore::GetChapter(*store, novel_id, chapter_id);
  if (!chapter) return util::Fail(chapter.error().Wrap("获取章节失败"));
  std::vector<std::string> texts;
  if (!chapter->content.empty()) texts = chunker.Split(chapter->content);
  // Catches an empty chapter as well as text that splits into nothing, and guarantees that
  // chunks.front() below exists.
  if (texts.empty()) return util::Fail("章节内容为空");

  std::vector<VectorChunk> chunks = buildChunks(novel_id, chapter_id, chapter->title, chapter->index, texts);
  const util::Time when = chunks.front().CreatedAt;
  // Embedding runs without a WriteHold, so a slow model does not keep a data-folder change
  // waiting.
  auto vectors = embedder.Embed(ctx, texts);
  if (!vectors) return util::Fail(vectors.error().Wrap("生成嵌入向量失败"));
  // Checked before the loop, which indexes vectors by chunk position and would otherwise read past
  // the end or leave chunks unmatched.
  if (vectors->size() != chunks.size()) return util::Fail(Mismatch(vectors->size(), chunks.size()));
  for (size_t i = 0; i < chunks.size(); ++i) chunks[i].Vector = std::move((*vectors)[i]);

  {
    // The chunks go to the index of the data folder in use when they are written.
    filestore::FileStore::WriteHold writing(*store);
    auto idx = currentIndex();
    if (!idx) return util::Fail(idx.error());
    if (auto st = (*idx)->ReplaceChapterChunks(chapter_id, chunks); !st) return st;
    writeMetadata(**idx, novel_id, when);
  }
  logging::Printf("[VectorStore] 索引章节完成: novel={}, chapter={} ({}), chunks={}", novel_id, chapter_id,
                  chapter->title, chunks.size());
  return {};
}

util::Status VectorStore::IndexAllChapters(const CallContext& ctx, const std::string& novel_id) {
  auto chapters = filestore::ListChapters(*store, novel_id);
  if (!chapters) return util::Fail(chapters.error().Wrap("获取章节列表失败"));
  // The rebuild stages into one index's connection: the index it began in stays open until the
  // swap, which goes into it only while it is still the one of the data folder in use.
  auto idx = currentIndex();
  if (!idx) return util::Fail(idx.error().Wrap("保存索引失败"));
  const std::shared_ptr<VectorIndex> target = *idx;
  auto rebuild = target->BeginRebuild(novel_id);
  if (!rebuild) return util::Fail(rebuild.error().Wrap("保存索引失败"));

  // One chapter at a time: embedded, then staged, then let go, so the rebuild holds no more than
  // one chapter's vectors however long the novel is.
  std::vector<std::string> failed;
  // Counts only chapters that have text. Unreadable or empty ones are skipped, and they are not in
  // the failed list handed to Swap either.
  size_t attempted = 0;
  util::Error last_failure;
  for (const auto& listed : *chapters) {
    // Giving up here, before the swap, leaves the novel's old chunks in place.
    if (ctx.Done()) return util::Fail(ctx.Err());
    auto full = filestore::GetChapter(*store, novel_id, listed.id);
    if (!full || full->content.empty()) continue;
    std::vector<std::string> texts = chunker.Split(full->content);
    if (texts.empty()) continue;
    ++attempted;
    std::vector<VectorChunk> chunks = buildChunks(novel_id, listed.id, listed.title, listed.index, texts);
    auto vectors = embedder.Embed(ctx, texts);
    util::Status st;
    if (!vectors) {
      st = util::Fail(vectors.error());
    } else if (vectors->size() != chunks.size()) {
      st = util::Fail(Mismatch(vectors->size(), chunks.size()));
    }
    // One chapter's failure does not stop the rebuild. It is logged, its id is kept for Swap, and
    // the loop goes on with the next chapter.
    if (!st) {
      logging::Printf("[VectorStore] 索引章节失败: {} ({}): {}", listed.id, listed.title, st.error().message);
    } else {
      for (size_t i = 0; i < chunks.size(); ++i) chunks[i].Vector = std::move((*vectors)[i]);
      st = (*rebuild)->Stage(chunks);
      if (!st) logging::Printf("[VectorStore] 保存章节索引失败: {}: {}", listed.id, st.error().message);
    }
    if (!st) {
      failed.push_back(listed.id);
      last_failure = st.error();
    }
  }
  // With five chapters, one of them empty, four failures end the rebuild with the last error,
  // while three still lead to a swap. The test for zero lets a novel without any text through,
  // since 0 failed of 0 attempted would otherwise count as total failure.
  if (attempted > 0 && failed.size() == attempted) {
    return util::Fail(last_failure.Wrap("全部" + std::to_string(attempted) + "个章节索引失败"));
  }
  const size_t staged = (*rebuild)->Staged();
  {
    filestore::FileStore::WriteHold writing(*store);
    // The path is compared instead of calling currentIndex, which would open the new folder's
    // index, where nothing has been staged. The hold keeps the answer true until the swap is done.
    if (target->Path() != IndexPathIn(store->GetDataPath())) {
      return util::Fail(util::Error("the data folder changed during the rebuild").Wrap("保存索引失败"));
    }
    if (auto st = (*rebuild)->Swap(failed, IndexMetadata{novel_id, util::NowLocal(), 0, "1.0"}); !st) {
      return util::Fail(st.error().Wrap("保存索引失败"));
    }
  }
  logging::Printf("[VectorStore] 全量索引完成: novel={}, chunks={}", novel_id, staged);
  return {};
}

util::Result<std::vector<SearchResult>> VectorStore::Search(const CallContext& ctx, const std::string& novel_id,
                                                            const std::string& query, int topK) {
  auto vectors = embedder.Embed(ctx, {query});
  if (!vectors) return util::Fail(vectors.error().Wrap("生成查询向量失败"));
  // Two cases end here: no vector came back, or the one that did has no dimensions.
  if (vectors->empty() || vectors->front().empty()) return util::Fail("查询向量为空");
  auto idx = currentIndex();
  if (!idx) return util::Fail(idx.error().Wrap("搜索失败"));
  auto hits = (*idx)->Search(vectors->front(), novel_id, topK);
  if (!hits) return util::Fail(hits.error().Wrap("搜索失败"));
  // A set, so that a chapter is loaded once even when several of its chunks were hit.
  std::set<std::string> chapter_ids;
  for (const auto& h : *hits) {
    if (!h.ChapterID.empty()) chapter_ids.insert(h.ChapterID);
  }
  for (const auto& id : chapter_ids) {
    auto ch = filestore::GetChapter(*store, novel_id, id);
    // A chapter that cannot be read or has no summary does not fail the search: its hits are
    // returned without one.
    if (!ch || ch->summary.empty()) continue;
    for (auto& h : *hits) {
      if (h.ChapterID == id) h.Summary = ch->summary;
    }
  }
  return hits;
}

}  // namespace ai::vectorstore
