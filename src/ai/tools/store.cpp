/*
 * Gives the tools their store operations by passing each call on to the filestore functions
 * together with the file store fs_. Nearly all methods add no checks of their own and hand results
 * and errors back as they come, so validation of arguments belongs to the tools or to filestore.
 * The exception is ReplaceChapterContent, which checks the novel id and describes an edit that
 * filestore then carries out.
 */
#include "ai/tools/store.h"

#include "filestore/chapter_edit.h"
#include "filestore/datapath.h"
#include "filestore/providers.h"
#include "filestore/snapshots.h"
#include "filestore/totals.h"
#include "util/rfc3339.h"

namespace ai::tools {

// Assets and chapters are addressed by the novel's id together with their own, so both must be
// passed in this order; being plain strings, swapped ids still compile.
util::Result<Asset> FileStoreAdapter::GetAsset(const std::string& novel_id, const std::string& asset_id) {
  return filestore::GetAsset(fs_, novel_id, asset_id);
}
util::Result<std::vector<Asset>> FileStoreAdapter::GetAssetsByIDs(const std::string& novel_id,
                                                                  const std::vector<std::string>& ids) {
  return filestore::GetAssetsByIDs(fs_, novel_id, ids);
}
util::Result<Chapter> FileStoreAdapter::GetChapter(const std::string& novel_id, const std::string& chapter_id) {
  return filestore::GetChapter(fs_, novel_id, chapter_id);
}
util::Result<Chapter> FileStoreAdapter::GetChapterByIndex(const std::string& novel_id, int64_t index) {
  return filestore::GetChapterByIndex(fs_, novel_id, index);
}
// Returns a plain string with no error channel, unlike ReadHistoricalDetail below, which takes the
// same three ids and can report a failure.
std::string FileStoreAdapter::GetHistoricalDetailPath(const std::string& novel_id, const std::string& asset_id,
                                                      const std::string& chapter_id) {
  return filestore::GetHistoricalDetailPath(fs_, novel_id, asset_id, chapter_id);
}
util::Result<Novel> FileStoreAdapter::GetNovel(const std::string& novel_id) {
  return filestore::GetNovel(fs_, novel_id);
}
util::Result<std::vector<Asset>> FileStoreAdapter::ListAssets(const std::string& novel_id, const std::string& type,
                                                              const std::string& sub_type) {
  return filestore::ListAssets(fs_, novel_id, type, sub_type);
}
util::Result<std::vector<Chapter>> FileStoreAdapter::ListChapters(const std::string& novel_id) {
  return filestore::ListChapters(fs_, novel_id);
}
util::Result<std::vector<Volume>> FileStoreAdapter::ListVolumes(const std::string& novel_id) {
  return filestore::ListVolumes(fs_, novel_id);
}
util::Result<HistoricalDetail> FileStoreAdapter::ReadHistoricalDetail(const std::string& novel_id,
                                                                      const std::string& asset_id,
                                                                      const std::string& chapter_id) {
  return filestore::ReadHistoricalDetail(fs_, novel_id, asset_id, chapter_id);
}

// The record is taken by non-const reference and passed on as such, so filestore can write into
// the caller's object. The other create and update calls for assets, chapters, models and
// providers work alike.
util::Status FileStoreAdapter::CreateNovel(Novel& novel) { return filestore::CreateNovel(fs_, novel); }
util::Result<std::vector<Novel>> FileStoreAdapter::ListNovels() { return filestore::ListNovels(fs_); }
util::Status FileStoreAdapter::UpdateNovel(Novel& novel) { return filestore::UpdateNovel(fs_, novel); }

// Returns the list without a status; ListProvidersTool takes an empty one to mean that no provider
// is configured.
std::vector<AIProvider> FileStoreAdapter::ListProviders() { return filestore::ListProviders(fs_); }
std::string FileStoreAdapter::GetDataPath() { return fs_.GetDataPath(); }
util::Status FileStoreAdapter::SetDataPath(const std::string& path) { return filestore::SetDataPath(fs_, path); }
GenerationConfig FileStoreAdapter::GetGenerationConfig() { return filestore::GetGenerationConfig(fs_); }
// Takes the complete record, not a set of changes. A caller that wants to alter one field has to
// read the configuration first, as UpdateGenerationConfigTool does.
util::Status FileStoreAdapter::SetGenerationConfig(const GenerationConfig& gc) {
  return filestore::SetGenerationConfig(fs_, gc);
}
util::Result<int64_t> FileStoreAdapter::CountAILogs(const std::string& novel_id) {
  return filestore::CountAILogs(fs_, novel_id);
}
// The limit is an int while the offset is 64 bits wide, which is why QueryAILogsTool bounds the
// limit before it calls.
util::Result<std::vector<filestore::AILogEntry>> FileStoreAdapter::ReadAILogsReverse(const std::string& novel_id,
                                                                                     int limit, int64_t offset) {
  return filestore::ReadAILogsReverse(fs_, novel_id, limit, offset);
}
util::Status FileStoreAdapter::CreateAsset(Asset& asset) { return filestore::CreateAsset(fs_, asset); }
util::Status FileStoreAdapter::RefreshNovelStats(const std::string& novel_id) {
  return filestore::RefreshNovelStats(fs_, novel_id);
}
util::Status FileStoreAdapter::AddModel(const std::string& provider_id, AIModel& model) {
  return filestore::AddModel(fs_, provider_id, model);
}
util::Status FileStoreAdapter::CreateProvider(AIProvider& provider) {
  return filestore::CreateProvider(fs_, provider);
}
// Works on the text alone and does not touch fs_. ReplaceChapterContent uses the same filestore
// function, so both count alike.
int64_t FileStoreAdapter::CountWords(const std::string& text) { return filestore::CountWords(text); }
util::Status FileStoreAdapter::CreateChapter(Chapter& chapter, const std::string& after_chapter_id) {
  return filestore::CreateChapter(fs_, chapter, after_chapter_id);
}
// Takes a whole chapter from the caller, fields that were not meant to change included. For new
// text alone, ReplaceChapterContent starts from the chapter as it stands at the time of the edit.
util::Status FileStoreAdapter::UpdateChapter(Chapter& chapter) { return filestore::UpdateChapter(fs_, chapter); }

util::Result<Chapter> FileStoreAdapter::ReplaceChapterContent(const std::string& novel_id,
                                                              const std::string& chapter_id,
                                                              const std::string& content) {
  // A malformed novel id is answered as a chapter that was not found, naming the chapter id, and
  // no edit is begun.
  if (!filestore::FileStore::ValidID(novel_id)) return util::Fail(filestore::NotFound("chapter", chapter_id));
  // Read, kept and replaced under the novel's mutex: a save made meanwhile is the text that the
  // snapshot keeps, and no field it changed is written back from an older read.
  filestore::ChapterEdit edit;
  edit.keep = filestore::ChapterEdit::Keep::kWhenTextChanges;
  edit.keep_must_succeed = true;
  // The callback gets the current chapter and changes only these two fields. They are set together
  // so that the stored count matches the new text. It captures content by reference, so it may run
  // only while this call lasts.
  edit.change = [&](Chapter& cur) -> util::Status {
    cur.content = content;
    cur.word_count = filestore::CountWords(content);
    return {};
  };
  return filestore::EditChapter(fs_, novel_id, chapter_id, edit);
}

}  // namespace ai::tools
