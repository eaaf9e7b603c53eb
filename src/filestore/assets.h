#pragma once
// Assets: the elements of a novel's world (characters, factions, locations,
// items, quests, backgrounds and any other kind), one Markdown file each in a
// type folder of the novel's "assets" folder; and the per-chapter history
// detail files beside them.
//
// Operations named ...Locked expect the caller to hold the novel's mutex; all
// other writers take it themselves. The mutex is not re-entrant, so code that
// holds it calls only the ...Locked operations.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/rfc3339.h"

namespace filestore {

// One entry of an asset's chapter history.
struct HistoricalIndex {
  std::string chapter_id;
  std::string chapter_title;
  std::string summary;      // what happened to the asset in that chapter
  std::string detail_path;  // the detail file, relative to the data folder
  util::Time created_at;
};

// The content of one history detail file.
struct HistoricalDetail {
  std::string chapter_id;
  std::string chapter_title;
  std::string asset_id;
  std::string summary;
  std::string detail;  // the file's body
  util::Time created_at;
};

struct Asset {
  std::string id;
  std::string novel_id;
  std::string type;  // "character", "faction", "location", "item", "quest", "background" or any other word
  std::string name;
  std::string sub_type;
  std::string age;
  std::string gender;
  std::string background;
  std::string ability;
  std::string relations;  // JSON text of the character's relations
  bool is_family_founder = false;
  std::string description;
  std::string dialogue_reference;
  std::string location;
  std::string purpose;
  std::string foreshadowing;
  std::string resolution;
  std::string related_chapters;
  std::string content;  // the file's body
  std::string current_status;
  std::vector<HistoricalIndex> historical_indexes;
  int64_t appear_chapter = 0;
  int64_t end_chapter = 0;
  bool is_active = false;
  int64_t invalid_chapter = 0;
  util::Time created_at;
  util::Time updated_at;

  // One line about the asset for prompt overviews, by the type the caller listed; at most 60
  // bytes of the description (or status) followed by "..." when longer.
  std::string GetOneLineDesc(std::string_view type, int64_t current_chapter) const;
};

// The folder name of a type under the assets folder ("others" for any type outside the table).
std::string AssetTypeFolder(std::string_view type);
// The folders in lookup and listing order: the six type folders, then "others".
const std::vector<std::string>& AssetFolders();

std::string GetAssetsPath(const FileStore& fs, std::string_view novel_id);
std::string GetAssetsByTypePath(const FileStore& fs, std::string_view novel_id, std::string_view type);
std::string GetAssetPath(const FileStore& fs, std::string_view novel_id, std::string_view type,
                         std::string_view asset_id);

// How many asset files the listings of this process have read from the disk (the others came from
// their memory of files that did not change), for tests and benchmarks.
int64_t ListedAssetReads();

// The novel's assets (all types when type is empty; an unknown type lists "others"), only the
// given sub-type when not empty, latest updated first. Missing folders count as empty.
// The listing and the plain lookups may rewrite an older character file under the novel's mutex,
// so a caller that holds the mutex uses GetAssetLocked instead.
util::Result<std::vector<Asset>> ListAssets(FileStore& fs, const std::string& novel_id, const std::string& type = "",
                                            const std::string& sub_type = "");
// What a listing compares with the disk before it takes a record from its memory of the files:
//  - kFiles: the status of every type folder and of every asset file in them, so that a file
//    another program made, removed, renamed or rewrote in place is read again;
//  - kFolders: the status of the type folders only (the records of files the store wrote are read
//    again all the same): an asset file that another program rewrites in place is seen once a
//    kFiles listing has read it again, as chapter lookups see a chapter file.
enum class AssetCheck { kFiles, kFolders };
// The listings of ListAssets for each type in turn (with the same lines logged), the records
// shared with the listings' memory of unchanged files instead of copied, for readers that only
// look at them.
using AssetRecords = std::vector<std::shared_ptr<const Asset>>;
std::vector<util::Result<AssetRecords>> ListAssetRecordsByType(FileStore& fs, const std::string& novel_id,
                                                               const std::vector<std::string>& types,
                                                               const std::string& sub_type = "",
                                                               AssetCheck check = AssetCheck::kFiles);
// "asset not found: %s" when no type folder holds the asset.
util::Result<Asset> GetAsset(FileStore& fs, const std::string& novel_id, const std::string& asset_id);
util::Result<Asset> GetAssetLocked(FileStore& fs, const std::string& novel_id, const std::string& asset_id);
// The assets found, in the order of the ids; the others are left out.
std::vector<Asset> GetAssetsByIDs(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids);

// Gives the asset an id when it has none and both times now, and writes it. `ctx` (here and below)
// as for util::WriteFileAtomic.
util::Status CreateAsset(FileStore& fs, Asset& asset, const util::WriteContext& ctx = {});
util::Status CreateAssetLocked(FileStore& fs, Asset& asset, const util::WriteContext& ctx = {});
// Saves a stored asset: its creation time is kept, `updated_at` becomes now, every other field
// is the record's; the file moves when the type folder changed. A change that may move the file
// holds the asset exclusively (FileStore::RecordHold, taken by UpdateAsset itself; a caller of
// UpdateAssetLocked that may change the type takes it before the novel's mutex): GetAsset, which
// looks again under a shared hold when it finds no copy, then never misses an asset that moves.
util::Status UpdateAsset(FileStore& fs, Asset& asset);
util::Status UpdateAssetLocked(FileStore& fs, Asset& asset, const util::WriteContext& ctx = {});
util::Status DeleteAsset(FileStore& fs, const std::string& novel_id, const std::string& asset_id);

util::Result<std::vector<Asset>> ListAssetsByActiveStatus(FileStore& fs, const std::string& novel_id, bool active);
// Each listed asset named in ids is switched under the novel's mutex on its own; the first
// failure ends the run ("failed to activate asset %s: %w"), earlier ones stay switched.
util::Status BatchActivateAssets(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids);
util::Status BatchDeactivateAssets(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& ids);

// "novels/<novel id>/assets/history/<asset id>_<chapter id>.md", relative to the data folder.
std::string GetHistoricalDetailPath(const FileStore& fs, std::string_view novel_id, std::string_view asset_id,
                                    std::string_view chapter_id);
// Writes the detail file of the asset and the detail's chapter, creating the history folder.
util::Status WriteHistoricalDetail(FileStore& fs, const std::string& novel_id, const std::string& asset_id,
                                   const HistoricalDetail& detail);
// Starts that write (util::PendingWrite): the file is in place once the write is finished.
util::Result<util::PendingWrite> StartHistoricalDetail(FileStore& fs, const std::string& novel_id,
                                                       const std::string& asset_id,
                                                       const HistoricalDetail& detail);
// A missing file fails with IsNotExist().
util::Result<HistoricalDetail> ReadHistoricalDetail(FileStore& fs, const std::string& novel_id,
                                                    const std::string& asset_id, const std::string& chapter_id);

// The asset's file, written whole in its type folder (created when missing). Caller holds the
// novel's mutex.
util::Status WriteAssetLocked(FileStore& fs, const Asset& asset, const util::WriteContext& ctx = {});
util::Status DeleteAssetLocked(FileStore& fs, const std::string& novel_id, const std::string& asset_id);

// Settles, in every novel of the store's data folder, the assets found in more than one type
// folder (left by a type change cut short): the newest copy stays and the others are removed,
// each removal synced; when a copy cannot be read, every copy stays (it may be the newest) and
// that is logged. A step of the store's opening (MendAtOpen).
void SettleAssetCopies(FileStore& fs);

// The listings' memory of the asset files below the folder (a deleted novel's assets folder) goes.
void ForgetListedAssets(const std::string& assets_dir);

// The `historical_indexes` text of an asset file and its reading back.
std::string EncodeHistoricalIndexes(const std::vector<HistoricalIndex>& list);
util::Result<std::vector<HistoricalIndex>> DecodeHistoricalIndexes(std::string_view text);

}  // namespace filestore
