#include "ai/vectorstore/manager.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "filestore/store.h"
#include "logging/logger.h"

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
  {
    util::ReaderLock lk(mu);
    if (stopped_) return util::Fail(kErrIndexMissing);
    if (auto it = vsMap.find(novel_id); it != vsMap.end()) return it->second;
  }
  util::WriterLock lk(mu);
  if (stopped_) return util::Fail(kErrIndexMissing);
  if (auto it = vsMap.find(novel_id); it != vsMap.end()) return it->second;
  auto vs = VectorStore::NewVectorStore(store, opts_);
  if (!vs) return util::Fail(vs.error());
  vsMap[novel_id] = *vs;
  return *vs;
}

void Manager::Stop() {
  std::vector<std::shared_ptr<VectorStore>> stores;
  {
    util::WriterLock lk(mu);
    stopped_ = true;
    for (auto& [id, vs] : vsMap) stores.push_back(vs);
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
