// Chapter snapshot routes: list, one snapshot, restore.
#include "filestore/snapshots.h"

#include "api/chapter_response.h"
#include "api/app.h"
#include "api/hooks.h"
#include "api/routes.h"
#include "filestore/chapters.h"
#include "filestore/fields.h"
#include "filestore/store.h"
#include "middleware/errors.h"

namespace api {
namespace {

using util::json::Ordered;


Ordered snapshotToResponse(const filestore::ChapterSnapshot& s) {
  return filestore::fields::ToJSON(filestore::fields::SnapshotFields(), s, filestore::fields::Form::kAnswer);
}

// The chapter is looked up first so that an unknown one is answered as not found, apart from a
// failure of the listing itself, which is a server error.
void ListSnapshots(http::Context& c) {
  auto& fs = Store(c);
  const std::string novel_id = c.Param("id"), chapter_id = c.Param("chapter_id");
  if (!filestore::GetChapter(fs, novel_id, chapter_id)) return middleware::WriteNotFoundError(c, "章节", chapter_id);
  auto list = filestore::ListSnapshots(fs, novel_id, chapter_id);
  if (!list) return middleware::WriteInternalServerError(c, list.error());
  WriteData(c, ListOrNull(*list, snapshotToResponse));
}

// Has no chapter check of its own: any failure of this one lookup is answered as not found, under
// the snapshot's id.
void GetSnapshot(http::Context& c) {
  auto s = filestore::GetSnapshot(Store(c), c.Param("id"), c.Param("chapter_id"), c.Param("snapshot_id"));
  if (!s) return middleware::WriteNotFoundError(c, "快照", c.Param("snapshot_id"));
  WriteData(c, snapshotToResponse(*s));
}

void RestoreSnapshot(http::Context& c) {
  auto& fs = Store(c);
  const std::string novel_id = c.Param("id"), chapter_id = c.Param("chapter_id");
  if (!filestore::GetChapter(fs, novel_id, chapter_id)) return middleware::WriteNotFoundError(c, "章节", chapter_id);
  if (auto st = filestore::RestoreSnapshot(fs, novel_id, chapter_id, c.Param("snapshot_id")); !st) {
    // A chapter gone meanwhile (with its novel, say) is answered as one that never was.
    if (st.error().IsMissing(util::Record::kChapter) || st.error().IsMissing(util::Record::kNovel))
      return middleware::WriteNotFoundError(c, "章节", chapter_id);
    return middleware::WriteInternalServerError(c, st.error());
  }
  // Read again after the restore, because the task below needs the chapter as it now stands; the
  // lookup above only tested that it was there.
  auto ch = filestore::GetChapter(fs, novel_id, chapter_id);
  bool on = false;
  fs.ReadConfig([&](const filestore::AppConfig& cfg) { on = cfg.autoUpdateAssets; });
  // The restore is already done here, so a failed second read, an empty text or the switch being
  // off skips just the asset task, and the answer stays a success.
  if (ch && !ch->content.empty() && on) {
    ai::AssetUpdateTask t;
    t.NovelID = novel_id;
    t.Content = ch->content;
    t.Title = ch->title;
    t.ChapterIndex = ch->index;
    t.ChapterID = chapter_id;
    EnqueueAssetTask(AppOf(c), std::move(t));
  }
  WriteMessage(c, "恢复成功");
}

}  // namespace

// The names after the colons must match the keys the handlers give to Param: GET
// /api/novels/n1/chapters/c1/snapshots reaches ListSnapshots with "id" as n1 and "chapter_id" as
// c1.
void RegisterSnapshotRoutes(http::RouterGroup& g) {
  g.GET("/:id/chapters/:chapter_id/snapshots", ListSnapshots);
  g.GET("/:id/chapters/:chapter_id/snapshots/:snapshot_id", GetSnapshot);
  g.POST("/:id/chapters/:chapter_id/snapshots/:snapshot_id/restore", RestoreSnapshot);
}

}  // namespace api
