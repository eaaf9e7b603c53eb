#include "ai/vectorstore/manager.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "filestore/store.h"
#include "logging/logger.h"
#include "util/fileio.h"

namespace ai::vectorstore {

Manager::Manager(filestore::FileStore* fs, StoreOptions opts) : store(fs), opts_(std::move(opts)) {}

Manager::~Manager() { Stop(); }

bool SemanticSearchEnabled(filestore::FileStore* fs) {
  if (!fs) return false;
  bool on = false;
  fs->ReadConfig([&](const filestore::AppConfig& c) { on = c.generationConfig.enableSemanticSearch; });
  return on;
}

util::Result<std::shared_ptr<VectorStore>> Manager::GetVectorStore(const std::string& novel_id) {
  if (!SemanticSearchEnabled(store)) return util::Fail(kErrIndexMissing);
  // A stored novel is a folder holding "meta.md".
  if (!novel_id.empty() &&
      (!store || !filestore::FileStore::ValidID(novel_id) ||
       !util::PathExists(util::JoinPath({store->GetNovelPath(novel_id), "meta.md"})))) {
    return util::Fail(util::Error(kErrIndexMissing, util::ErrorKind::kNotFound));
  }
  std::vector<std::shared_ptr<VectorStore>> closing;  // let go of after the lock
  std::shared_ptr<VectorStore> out;
  {
    // Opening an index writes into the data folder under the store's hold, which comes before this
    // lock as it does for every writer (a data-folder change waits for the holds: a writer that
    // holds one and wants this lock must not wait on an opening that waits for the change).
    filestore::FileStore::WriteHold writing(*store);
    util::WriterLock lk(mu);
    if (stopped_) return util::Fail(kErrIndexMissing);
    if (auto it = vsMap.find(novel_id); it != vsMap.end()) {
      it->second.last_use = ++uses_;
      return it->second.vs;
    }
    auto vs = VectorStore::NewVectorStore(store, opts_);
    if (!vs) return util::Fail(vs.error());
    out = *vs;
    vsMap[novel_id] = Open{out, ++uses_};
    closing = evictLocked();
  }
  return out;
}

std::vector<std::shared_ptr<VectorStore>> Manager::evictLocked() {
  std::vector<std::shared_ptr<VectorStore>> out;
  while (vsMap.size() > kMaxOpenStores) {
    auto victim = vsMap.end();
    for (auto it = vsMap.begin(); it != vsMap.end(); ++it) {
      // Only the map holds it, and its queue has nothing to lose.
      if (it->second.vs.use_count() != 1 || !it->second.vs->Queue().Idle()) continue;
      if (victim == vsMap.end() || it->second.last_use < victim->second.last_use) victim = it;
    }
    if (victim == vsMap.end()) break;  // every store is busy: they close once a later request finds them idle
    out.push_back(std::move(victim->second.vs));
    vsMap.erase(victim);
  }
  return out;
}

size_t Manager::OpenStores() {
  util::ReaderLock lk(mu);
  return vsMap.size();
}

void Manager::Stop() {
  std::vector<std::shared_ptr<VectorStore>> stores;
  {
    util::WriterLock lk(mu);
    stopped_ = true;
    for (auto& [id, open] : vsMap) stores.push_back(open.vs);
  }
  for (auto& vs : stores) vs->Queue().Close();
}

void triggerSemanticIndexIfEnabled(Manager* m, const std::string& novel_id, const std::string& chapter_id) {
  if (!m || !SemanticSearchEnabled(m->Store())) return;
  auto vs = m->GetVectorStore(novel_id);
  if (!vs) {
    logging::Printf("[VectorStore] 自动索引跳过: {}", vs.error().message);
    return;
  }
  (*vs)->EnqueueIndex(novel_id, chapter_id);
}

}  // namespace ai::vectorstore
