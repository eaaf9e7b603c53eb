#include "ai/vectorstore/manager.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "filestore/store.h"
#include "logging/logger.h"

namespace ai::vectorstore {
namespace {
// Made once by start-up and never destroyed, so no store outlives it at exit.
std::atomic<Manager*> g_manager{nullptr};
util::Mutex g_init_mu;  // one manager made
}  // namespace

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

Manager* GlobalManager() { return g_manager.load(std::memory_order_acquire); }

void InitGlobalManager(filestore::FileStore* store) {
  {
    util::MutexLock lk(g_init_mu);
    if (g_manager.load()) return;
    g_manager.store(new Manager(store), std::memory_order_release);
  }
  logging::Print("[VectorStore] 全局管理器初始化成功");
}

void StopGlobalManager() {
  if (Manager* m = GlobalManager()) m->Stop();
}

util::Result<std::shared_ptr<VectorStore>> GetVectorStore(const std::string& novel_id) {
  Manager* m = GlobalManager();
  if (!m) return util::Fail(kErrIndexMissing);
  return m->GetVectorStore(novel_id);
}

void triggerSemanticIndexIfEnabled(const std::string& novel_id, const std::string& chapter_id) {
  Manager* m = GlobalManager();
  if (!m || !SemanticSearchEnabled(m->Store())) return;
  auto vs = m->GetVectorStore(novel_id);
  if (!vs) {
    logging::Printf("[VectorStore] 自动索引跳过: {}", vs.error().message);
    return;
  }
  (*vs)->EnqueueIndex(novel_id, chapter_id);
}

}  // namespace ai::vectorstore
