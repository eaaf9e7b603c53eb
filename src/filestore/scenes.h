#pragma once
// Scenes: pieces of text kept apart from the chapters, with the assets they
// involve, an order of their own and the chapters they were assembled into.
// One Markdown file per scene in the novel's "scenes" folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/assets.h"
#include "filestore/store.h"
#include "util/error.h"
#include "util/rfc3339.h"

namespace filestore {

struct Scene {
  std::string id;
  std::string novel_id;
  std::string title;
  int64_t index = 0;  // position among the novel's scenes, from 1; several scenes may share one
  std::vector<std::string> character_ids;
  std::vector<std::string> location_ids;
  std::vector<std::string> faction_ids;
  std::vector<std::string> quest_ids;
  std::vector<std::string> item_ids;
  std::string content;  // the file's body, trimmed of white space on reading
  std::vector<std::string> used_in_chapters;
  std::vector<std::string> tags;
  util::Time created_at;
  util::Time updated_at;
};

// A scene with the active assets its id lists name, in the order of the ids.
struct SceneWithAssets {
  Scene scene;
  std::vector<Asset> characters;
  std::vector<Asset> locations;
  std::vector<Asset> factions;
  std::vector<Asset> quests;
  std::vector<Asset> items;
};

// The ids of the active assets whose names occur in a text, by type.
struct ExtractedSceneAssets {
  std::vector<std::string> character_ids;
  std::vector<std::string> location_ids;
  std::vector<std::string> faction_ids;
  std::vector<std::string> quest_ids;
  std::vector<std::string> item_ids;
};

std::string GetScenesPath(const FileStore& fs, std::string_view novel_id);
std::string GetScenePath(const FileStore& fs, std::string_view novel_id, std::string_view scene_id);

// The novel's scenes by index, smallest first; a novel without a "scenes" folder has none.
// Unreadable files are passed over.
util::Result<std::vector<Scene>> ListScenes(FileStore& fs, const std::string& novel_id);
util::Result<std::vector<SceneWithAssets>> ListScenesWithAssets(FileStore& fs, const std::string& novel_id);

// "scene not found: %s" when the scene has no file (or its id is no plain file name).
// Takes no lock.
util::Result<Scene> GetScene(FileStore& fs, const std::string& novel_id, const std::string& scene_id);

// Gives the scene an id when it has none, both times now, and index (count + 1) when it has
// index 0; creates the "scenes" folder. Takes no lock.
util::Status CreateScene(FileStore& fs, Scene& scene);

// Rewrites a stored scene with the record: its stored creation time is kept, `updated_at`
// becomes now and an index of 0 keeps the stored index; every other field is the record's.
// Never creates a scene. Takes no lock: callers that change a stored scene hold the novel's
// mutex around reading and writing it.
util::Status UpdateScene(FileStore& fs, Scene& scene);

// Gives the named scenes the indexes 1, 2, ... in list order (an id that names no scene still
// uses up its position). Holds the novel's mutex; the first failed write is returned.
util::Status ReorderScenes(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& scene_ids);

// The active assets whose names occur in the text, letter case ignored, latest updated first.
util::Result<ExtractedSceneAssets> ExtractSceneAssets(FileStore& fs, const std::string& novel_id,
                                                      std::string_view text);

// Writes the scene's file whole; the "scenes" folder must exist. The caller holds the novel's
// mutex when the scene already exists.
util::Status WriteScene(FileStore& fs, const Scene& scene);

}  // namespace filestore
