/*
 * Splits access to one file store into small abstract interfaces, so a tool's pointer type decides
 * which calls it can make. ActionStore joins the action-side interfaces by inheritance, and
 * FileStoreAdapter implements it together with the two novel-reading views. A call travels from a
 * tool through its view pointer to the adapter's override, with a filestore::FileStore reference
 * as the adapter's only state. Fallible calls report through util::Result or util::Status, while a
 * few accessors return bare values and so have no way to report an error.
 */
#pragma once
// The views of the file store that the agent tools reach it through. Each tool
// holds the narrowest view that carries what it calls; `FileStoreAdapter` is the
// one implementation, over the process's `filestore::FileStore`.
#include <cstdint>
#include <string>
#include <vector>

#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/config.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "util/error.h"

namespace ai::tools {

using filestore::AIModel;
using filestore::AIProvider;
using filestore::Asset;
using filestore::Chapter;
using filestore::GenerationConfig;
using filestore::HistoricalDetail;
using filestore::Novel;
using filestore::Volume;

// The reads of one novel.
class QueryStore {
 public:
  // Virtual so that deleting an implementation through a pointer to this view runs the derived
  // destructor; the other views declare theirs for the same reason.
  virtual ~QueryStore() = default;
  virtual util::Result<Asset> GetAsset(const std::string& novel_id, const std::string& asset_id) = 0;
  // One Result covers the whole batch. The signature carries no status per id, so a caller should
  // not take it as a promise that the vector matches ids in length or order.
  virtual util::Result<std::vector<Asset>> GetAssetsByIDs(const std::string& novel_id,
                                                          const std::vector<std::string>& ids) = 0;
  virtual util::Result<Chapter> GetChapter(const std::string& novel_id, const std::string& chapter_id) = 0;
  virtual util::Result<Chapter> GetChapterByIndex(const std::string& novel_id, int64_t index) = 0;
  // Returns a bare string, unlike ReadHistoricalDetail, which takes the same three ids and can
  // fail. Getting a path back is therefore no proof that a detail can be read there.
  virtual std::string GetHistoricalDetailPath(const std::string& novel_id, const std::string& asset_id,
                                              const std::string& chapter_id) = 0;
  virtual util::Result<Novel> GetNovel(const std::string& novel_id) = 0;
  virtual util::Result<std::vector<Asset>> ListAssets(const std::string& novel_id, const std::string& type,
                                                      const std::string& sub_type) = 0;
  virtual util::Result<std::vector<Chapter>> ListChapters(const std::string& novel_id) = 0;
  virtual util::Result<std::vector<Volume>> ListVolumes(const std::string& novel_id) = 0;
  virtual util::Result<HistoricalDetail> ReadHistoricalDetail(const std::string& novel_id,
                                                              const std::string& asset_id,
                                                              const std::string& chapter_id) = 0;
};

// The novels of the data folder.
class GeneralStore {
 public:
  virtual ~GeneralStore() = default;
  // Takes the record by non-const reference, so an implementation may write into the caller's
  // Novel. Pass an object you can let change, and read it again after the call.
  virtual util::Status CreateNovel(Novel& novel) = 0;
  // Same signature as QueryStore::GetNovel. The two views share no base class, so a class
  // implementing both satisfies them with a single override.
  virtual util::Result<Novel> GetNovel(const std::string& novel_id) = 0;
  virtual util::Result<std::vector<Novel>> ListNovels() = 0;
  virtual util::Status UpdateNovel(Novel& novel) = 0;
};

// ListProviders has no error channel: from the return type alone, an empty vector cannot be told
// apart from a failed read.
class ProviderReader {
 public:
  virtual ~ProviderReader() = default;
  virtual std::vector<AIProvider> ListProviders() = 0;
};

// The getter returns a bare string and only the setter can fail, so a caller changing the path has
// to check the Status.
class DataPathManager {
 public:
  virtual ~DataPathManager() = default;
  virtual std::string GetDataPath() = 0;
  virtual util::Status SetDataPath(const std::string& path) = 0;
};

// The setter takes a whole GenerationConfig, not single fields. To change one setting, start from
// what GetGenerationConfig returns and hand the full struct back.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual GenerationConfig GetGenerationConfig() = 0;
  virtual util::Status SetGenerationConfig(const GenerationConfig& gc) = 0;
};

class AILogReader {
 public:
  virtual ~AILogReader() = default;
  virtual util::Result<int64_t> CountAILogs(const std::string& novel_id) = 0;
  virtual util::Result<std::vector<filestore::AILogEntry>> ReadAILogsReverse(const std::string& novel_id, int limit,
                                                                             int64_t offset) = 0;
};

// Creation is the only asset call here; asset reads belong to QueryStore. A tool needing both must
// hold two views or the adapter itself.
class AssetManager {
 public:
  virtual ~AssetManager() = default;
  virtual util::Status CreateAsset(Asset& asset) = 0;
};

// Kept apart from the other views so a tool can take it as a second pointer beside its main store,
// as the record macro with a Stats field does.
class NovelStatsManager {
 public:
  virtual ~NovelStatsManager() = default;
  virtual util::Status RefreshNovelStats(const std::string& novel_id) = 0;
};

class ProviderManager {
 public:
  virtual ~ProviderManager() = default;
  virtual util::Status AddModel(const std::string& provider_id, AIModel& model) = 0;
  virtual util::Status CreateProvider(AIProvider& provider) = 0;
};

// Repeats two chapter reads of QueryStore so that a tool can look up a chapter and change it
// through one pointer.
class ChapterManager {
 public:
  virtual ~ChapterManager() = default;
  virtual int64_t CountWords(const std::string& text) = 0;
  virtual util::Status CreateChapter(Chapter& chapter, const std::string& after_chapter_id) = 0;
  virtual util::Result<Chapter> GetChapter(const std::string& novel_id, const std::string& chapter_id) = 0;
  virtual util::Result<Chapter> GetChapterByIndex(const std::string& novel_id, int64_t index) = 0;
  // Takes a full Chapter from the caller, whereas ReplaceChapterContent takes only ids and text.
  // Prefer the latter when just the text changes, since a Chapter read earlier may carry outdated
  // values in its other fields.
  virtual util::Status UpdateChapter(Chapter& chapter) = 0;
  // Replaces the stored chapter's text (and word count) under the novel's mutex, first keeping
  // the text it replaces as a snapshot of the chapter when it differs; every other field stays as
  // stored then. Gives the chapter as written.
  virtual util::Result<Chapter> ReplaceChapterContent(const std::string& novel_id, const std::string& chapter_id,
                                                      const std::string& content) = 0;
};

// Everything the action tools call.
class ActionStore : public ProviderReader,
                    public DataPathManager,
                    public ConfigManager,
                    public AILogReader,
                    public AssetManager,
                    public NovelStatsManager,
                    public ProviderManager,
                    public ChapterManager {};

// The file store seen through every view above.
class FileStoreAdapter final : public QueryStore, public GeneralStore, public ActionStore {
 public:
  // Keeps a reference and does not own the store, so the FileStore must outlive the adapter, and
  // the adapter must outlive the tools that point to it.
  explicit FileStoreAdapter(filestore::FileStore& fs) : fs_(fs) {}
  filestore::FileStore& Store() { return fs_; }

  // QueryStore
  util::Result<Asset> GetAsset(const std::string& novel_id, const std::string& asset_id) override;
  util::Result<std::vector<Asset>> GetAssetsByIDs(const std::string& novel_id,
                                                  const std::vector<std::string>& ids) override;
  // This one override serves both QueryStore and ChapterManager, as does GetChapterByIndex below.
  // A change in behaviour here reaches the query tools and the action tools alike.
  util::Result<Chapter> GetChapter(const std::string& novel_id, const std::string& chapter_id) override;
  util::Result<Chapter> GetChapterByIndex(const std::string& novel_id, int64_t index) override;
  std::string GetHistoricalDetailPath(const std::string& novel_id, const std::string& asset_id,
                                      const std::string& chapter_id) override;
  // Overrides GetNovel of both QueryStore and GeneralStore, which is why the GeneralStore group
  // below does not list it.
  util::Result<Novel> GetNovel(const std::string& novel_id) override;
  util::Result<std::vector<Asset>> ListAssets(const std::string& novel_id, const std::string& type,
                                              const std::string& sub_type) override;
  util::Result<std::vector<Chapter>> ListChapters(const std::string& novel_id) override;
  util::Result<std::vector<Volume>> ListVolumes(const std::string& novel_id) override;
  util::Result<HistoricalDetail> ReadHistoricalDetail(const std::string& novel_id, const std::string& asset_id,
                                                      const std::string& chapter_id) override;
  // GeneralStore
  util::Status CreateNovel(Novel& novel) override;
  util::Result<std::vector<Novel>> ListNovels() override;
  util::Status UpdateNovel(Novel& novel) override;
  // ActionStore
  std::vector<AIProvider> ListProviders() override;
  std::string GetDataPath() override;
  util::Status SetDataPath(const std::string& path) override;
  GenerationConfig GetGenerationConfig() override;
  util::Status SetGenerationConfig(const GenerationConfig& gc) override;
  util::Result<int64_t> CountAILogs(const std::string& novel_id) override;
  util::Result<std::vector<filestore::AILogEntry>> ReadAILogsReverse(const std::string& novel_id, int limit,
                                                                     int64_t offset) override;
  util::Status CreateAsset(Asset& asset) override;
  util::Status RefreshNovelStats(const std::string& novel_id) override;
  util::Status AddModel(const std::string& provider_id, AIModel& model) override;
  util::Status CreateProvider(AIProvider& provider) override;
  int64_t CountWords(const std::string& text) override;
  util::Status CreateChapter(Chapter& chapter, const std::string& after_chapter_id) override;
  util::Status UpdateChapter(Chapter& chapter) override;
  util::Result<Chapter> ReplaceChapterContent(const std::string& novel_id, const std::string& chapter_id,
                                              const std::string& content) override;

 private:
  // A reference member cannot be reseated, so an adapter stays bound to one store for life and
  // cannot be assigned to.
  filestore::FileStore& fs_;
};

}  // namespace ai::tools
