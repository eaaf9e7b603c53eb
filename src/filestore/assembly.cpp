/*
 * Turns scenes into a chapter and deletes scenes, keeping the links between the two in step. Both
 * operations run under the novel's lock and read each record from disk as they go, with no state
 * kept between calls. Assembly saves the chapter first and then marks the scenes; deletion clears
 * the chapters first and removes the scene's file last.
 */
#include "filestore/assembly.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "filestore/chapter_edit.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/totals.h"
#include "util/fileio.h"

namespace filestore {

util::Result<Chapter> AssembleScenes(FileStore& fs, const std::string& novel_id,
                                     const std::vector<std::string>& scene_ids, const std::string& target_chapter_id,
                                     const std::string& target_volume_id) {
  if (!FileStore::ValidID(novel_id)) return std::unexpected(NotFound("novel", novel_id));
  return fs.WithNovelLockResult<Chapter>(novel_id, [&]() -> util::Result<Chapter> {
    // The scenes' texts, joined, become the chapter's text; their asset ids join the chapter's.
    auto assemble = [&](Chapter& chapter) {
      std::string text;
      std::vector<std::string> asset_ids = chapter.asset_ids;
      // Seeded with the ids the chapter already has, so those keep their order and only new ones
      // are appended: a chapter with [a, b] and a scene naming b and c gives [a, b, c].
      std::set<std::string> seen(asset_ids.begin(), asset_ids.end());
      auto add_ids = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
          if (seen.insert(id).second) asset_ids.push_back(id);
        }
      };
      for (const auto& id : scene_ids) {
        auto scene = GetScene(fs, novel_id, id);
        if (!scene) continue;
        if (!scene->content.empty()) {
          // The separator goes in only once there is text, so scenes "A", "" and "B" give
          // "A\n\nB", with no blank line at the start or for the empty one.
          if (!text.empty()) text += "\n\n";
          text += scene->content;
        }
        add_ids(scene->character_ids);
        add_ids(scene->location_ids);
        add_ids(scene->faction_ids);
        add_ids(scene->quest_ids);
        add_ids(scene->item_ids);
      }
      chapter.content = text;
      chapter.word_count = CountWords(text);
      // The list is stored as given, including ids whose scene did not read and added no text.
      chapter.scene_ids = scene_ids;
      chapter.asset_ids = std::move(asset_ids);
    };

    Chapter chapter;
    const bool existing = !target_chapter_id.empty();
    if (existing) {
      // The replaced text stays within reach, as with every save of a chapter's text; the
      // novel's totals follow the new text.
      ChapterEdit edit;
      edit.keep = ChapterEdit::Keep::kWhenTextChanges;
      edit.change = [&](Chapter& c) -> util::Status {
        assemble(c);
        return {};
      };
      auto written = EditChapterLocked(fs, novel_id, target_chapter_id, edit);
      if (!written) return std::unexpected(written.error());
      chapter = std::move(*written);
    } else {
      chapter.novel_id = novel_id;
      chapter.volume_id = target_volume_id;
      chapter.title = "场景组装章节";
      assemble(chapter);
      if (auto st = CreateChapterLocked(fs, chapter, ""); !st) return std::unexpected(st.error());
      chapter.index = 0;
    }

    // Runs after the chapter is saved: the links need its id, and a failed save has returned
    // before any scene is changed. Each scene is read afresh, so an id given twice finds the link
    // already there the second time.
    for (const auto& id : scene_ids) {
      auto scene = GetScene(fs, novel_id, id);
      if (!scene) continue;
      if (std::find(scene->used_in_chapters.begin(), scene->used_in_chapters.end(), chapter.id) !=
          scene->used_in_chapters.end()) {
        continue;
      }
      scene->id = id;
      scene->novel_id = novel_id;
      scene->used_in_chapters.push_back(chapter.id);
      (void)UpdateScene(fs, *scene);
    }
    // An existing chapter's totals were handled by its edit; a failed refresh here does not fail
    // the assembly.
    if (!existing) (void)RefreshNovelStatsLocked(fs, novel_id);
    return chapter;
  });
}

util::Status DeleteScene(FileStore& fs, const std::string& novel_id, const std::string& scene_id) {
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    if (auto chapters = ListChapters(fs, novel_id)) {
      for (const auto& listed : *chapters) {
        if (std::find(listed.scene_ids.begin(), listed.scene_ids.end(), scene_id) == listed.scene_ids.end()) {
          continue;
        }
        auto chapter = GetChapter(fs, novel_id, listed.id);
        if (!chapter) continue;
        // Removes every occurrence, as a chapter may list the same scene twice.
        std::erase(chapter->scene_ids, scene_id);
        // After an error here, a repeated call picks up where this one stopped, since chapters
        // already rewritten no longer list the scene.
        if (auto st = WriteChapterContentLocked(fs, *chapter); !st) return st;
      }
    }
    const std::string path = GetScenePath(fs, novel_id, scene_id);
    // Checked only after the chapters, so references to a scene whose file is already gone are
    // still cleared before "not found" is answered.
    if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(scene_id) || !FileExists(path)) {
      return util::Fail("scene not found: " + scene_id, util::ErrorKind::kNotFound);
    }
    return util::RemoveFile(path);
  });
}

}  // namespace filestore
