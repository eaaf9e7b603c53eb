// Chapter editing routes: listing, creation, reading, the chapter save, deletion, drafts, the
// skeleton read and moves.
#include "filestore/chapters.h"

#include "api/chapter_response.h"
#include "api/app.h"
#include "api/hooks.h"
#include "api/memory.h"
#include "api/routes.h"
#include "filestore/chapter_edit.h"
#include "filestore/fields.h"
#include "filestore/novels.h"
#include "filestore/snapshots.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "logging/logger.h"
#include "middleware/errors.h"

namespace api {
namespace {

using util::json::Ordered;


namespace fields = filestore::fields;
using fields::Merge;

// The keys of a chapter body in the order they are read. A new chapter takes every field of
// the body but its position, which places it.
constexpr fields::Rule kChapterBody[] = {
    {"title"},
    {"content"},
    {"summary"},
    {"draft"},
    {"index", Merge::kReadOnly},
    {"status"},
    {"volume_id"},
    {"insert_after_chapter_id"},
    {"outline_summary"},
    {"outline_core_event"},
    {"outline_scene_breakdown"},
    {"outline_hook"},
    {"outline_pacing"},
    {"outline_volume_name"},
    {"asset_ids"},
};

// A save replaces the text, the title, the summary and the status; the outline fields and the
// asset links only when the body gives them non-empty.
constexpr fields::Rule kChapterSave[] = {
    {"title"},
    {"content"},
    {"summary"},
    {"status"},
    {"outline_summary", Merge::kIfNotEmpty},
    {"outline_core_event", Merge::kIfNotEmpty},
    {"outline_scene_breakdown", Merge::kIfNotEmpty},
    {"outline_hook", Merge::kIfNotEmpty},
    {"outline_pacing", Merge::kIfNotEmpty},
    {"outline_volume_name", Merge::kIfNotEmpty},
    {"asset_ids", Merge::kIfNotEmpty},
};

struct ChapterRequest {
  fields::Request<filestore::Chapter> body;
  std::string insert_after_chapter_id;
  bool asset_ids_empty_list = false;  // sent as [] (not left out or null)
};

util::Result<ChapterRequest> DecodeChapterRequest(const http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return util::Fail(body.error());
  ChapterRequest r;
  util::json::Reader rd(*body, "ChapterRequest");
  fields::Read<filestore::Chapter>(rd, fields::ChapterFields(), kChapterBody, r.body,
                                   [&](std::string_view name, filestore::Chapter&) {
                                     if (name != "insert_after_chapter_id") return false;
                                     rd.Str(name, r.insert_after_chapter_id);
                                     return true;
                                   });
  if (!rd.ok()) return util::Fail(*rd.error());
  const util::json::Value* ids = rd.Find("asset_ids");
  r.asset_ids_empty_list = ids && ids->is_array() && ids->empty();
  return r;
}

// {"code":0,"data":<chapter>,"message":"success"}, written straight as text.
void WriteChapter(http::Context& c, const filestore::Chapter& ch) {
  std::string out;
  out.reserve(ch.content.size() + ch.draft.size() + ch.summary.size() + 1024);
  out += "{\"code\":0,\"data\":";
  AppendChapterResponse(out, ch);
  out += ",\"message\":\"success\"}";
  c.JSON(200, std::move(out));
}

void WriteChapterWithMeta(http::Context& c, const filestore::Chapter& ch, bool analyzing,
                          bool empty_asset_list = false) {
  Ordered o = Ordered::object();
  o["code"] = 0;
  o["data"] = chapterToResponse(ch);
  // A chapter made with an empty list holds that list: it is answered as [], not null.
  if (empty_asset_list) o["data"]["asset_ids"] = Ordered::array();
  o["message"] = "success";
  Ordered meta = Ordered::object();
  meta["assets_analyzing"] = analyzing;
  o["meta"] = std::move(meta);
  c.JSON(200, util::json::Dump(o));
}

bool AutoUpdateAssets(const http::Context& c) {
  bool on = false;
  Store(c).ReadConfig([&](const filestore::AppConfig& cfg) { on = cfg.autoUpdateAssets; });
  return on;
}

void Enqueue(const http::Context& c, const std::string& novel_id, const std::string& content,
             const std::string& title, int64_t index,
             const std::string& chapter_id) {
  ai::AssetUpdateTask t;
  t.NovelID = novel_id;
  t.Content = content;
  t.Title = title;
  t.ChapterIndex = index;
  t.ChapterID = chapter_id;
  EnqueueAssetTask(AppOf(c), std::move(t));
}

// The chapter of the path, or the 404 answer "章节不存在".
std::optional<filestore::Chapter> LoadChapter(http::Context& c) {
  auto ch = filestore::GetChapter(Store(c), c.Param("id"), c.Param("chapter_id"));
  if (!ch) {
    middleware::WriteNotFoundError(c, "章节", c.Param("chapter_id"));
    return std::nullopt;
  }
  return std::move(*ch);
}

void listChapters(http::Context& c) {
  auto list = filestore::ListChapters(Store(c), c.Param("id"));
  if (!list) return middleware::WriteInternalServerError(c, list.error());
  std::string out = "{\"code\":0,\"data\":";
  if (list->empty()) {
    out += "null";
  } else {
    out.reserve(list->size() * 800);
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ',';
      AppendChapterResponse(out, (*list)[i]);
    }
    out += ']';
  }
  out += ",\"message\":\"success\"}";
  // The chapters are in the answer now; a large listing gives their memory back before it is sent.
  const bool large = out.size() >= kReleaseAfterAnswerBytes;
  std::vector<filestore::Chapter>().swap(*list);
  if (large) ReleaseFreeMemory();
  c.JSON(200, std::move(out));
}

// Whether a chapter write failed because the chapter is not there (gone with its novel, say): it is
// then answered as for a chapter that never was. Any other failure is the internal error, whatever
// it left.
bool ChapterMissing(const util::Error& e) {
  return e.IsMissing(util::Record::kChapter) || e.IsMissing(util::Record::kNovel);
}

void createChapter(http::Context& c) {
  auto req = DecodeChapterRequest(c);
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  std::string novel_id = c.Param("id");
  auto& fs = Store(c);
  // Nothing is made for a novel that does not exist.
  if (!filestore::GetNovel(fs, novel_id)) return middleware::WriteNotFoundError(c, "小说", novel_id);
  filestore::Chapter& body = req->body.values;
  if (body.status.empty()) body.status = "draft";
  filestore::Chapter ch;
  ch.novel_id = novel_id;
  fields::Apply(fields::ChapterFields(), kChapterBody, req->body, ch);
  ch.word_count = filestore::CountWords(body.content);
  std::string after = req->insert_after_chapter_id;
  if (after.empty() && body.index > 0) {
    if (auto list = filestore::ListChapters(fs, novel_id)) {
      for (const auto& l : *list) {
        if (l.index == body.index - 1) {
          after = l.id;
          break;
        }
      }
    }
  }
  // A volume named that is not there when the create arrives is the store's failure; one deleted
  // while the create waited for it is answered as a volume that is not there.
  const bool volume_there = !ch.volume_id.empty() && filestore::GetVolume(fs, novel_id, ch.volume_id);
  if (auto st = filestore::CreateChapter(fs, ch, after); !st) {
    // A novel deleted meanwhile is answered as one that never was (nothing was made).
    if (st.error().IsMissing(util::Record::kNovel)) return middleware::WriteNotFoundError(c, "小说", novel_id);
    if (volume_there && st.error().IsMissing(util::Record::kVolume)) {
      return middleware::WriteNotFoundError(c, "卷", ch.volume_id);
    }
    return middleware::WriteInternalServerError(c, st.error());
  }
  (void)filestore::RefreshNovelStats(fs, novel_id);
  int64_t index = 0;
  if (auto list = filestore::ListChapters(fs, novel_id)) {
    for (const auto& l : *list) {
      if (l.id == ch.id) {
        index = l.index;
        break;
      }
    }
  }
  ch.index = index;
  if (!body.content.empty()) {
    if (AutoUpdateAssets(c)) {
      logging::Printf("[资产动态] 创建章节: req.Content长度={}, chapterIndex={}, 入队异步更新 novelID={}",
                      body.content.size(), index, novel_id);
      Enqueue(c, novel_id, body.content, body.title, index, ch.id);
    }
  } else {
    logging::Print("[资产动态] 创建章节: req.Content为空，跳过动态更新");
  }
  TriggerStyleLearning(AppOf(c), &fs, novel_id, body.content, index);
  WriteChapterWithMeta(c, ch, !body.content.empty(), req->asset_ids_empty_list);
}

void getChapter(http::Context& c) {
  auto ch = LoadChapter(c);
  if (!ch) return;
  WriteChapter(c, *ch);
}

void updateChapter(http::Context& c) {
  // Only whether the chapter exists and its volume are looked at here (the save reads it again
  // under the novel's mutex), so its index is not derived.
  auto stored = filestore::FindChapter(Store(c), c.Param("id"), c.Param("chapter_id"));
  if (!stored) return middleware::WriteNotFoundError(c, "章节", c.Param("chapter_id"));
  auto req = DecodeChapterRequest(c);
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  const filestore::Chapter& body = req->body.values;
  const std::string novel_id = c.Param("id"), chapter_id = c.Param("chapter_id");
  // Moving between volumes is the move endpoint's work: a save that names another volume would
  // write to a folder the chapter does not have.
  const std::string kForeignVolume = "volume_id 与章节所在卷不一致，请使用移动章节接口";
  if (!body.volume_id.empty() && body.volume_id != stored->volume_id) {
    return middleware::WriteInvalidRequestError(c, kForeignVolume, std::nullopt);
  }
  auto& fs = Store(c);
  bool changed = false;
  bool foreign_volume = false;
  // The text compared, kept as a snapshot and replaced is the one read under the novel's mutex,
  // so two saves at once never lose a text without a snapshot of it.
  std::optional<size_t> old_size;  // logged once the mutex is released
  filestore::ChapterEdit edit;
  edit.keep = filestore::ChapterEdit::Keep::kWhenTextOrTitleChanges;
  edit.change = [&](filestore::Chapter& cur) -> util::Status {
    if (!body.volume_id.empty() && body.volume_id != cur.volume_id) {
      foreign_volume = true;
      return util::Fail(util::Error(kForeignVolume));
    }
    changed = !body.content.empty() && body.content != cur.content;
    old_size = cur.content.size();
    fields::Apply(fields::ChapterFields(), kChapterSave, req->body, cur);
    cur.draft.clear();
    cur.draft_updated_at = util::Time();
    cur.word_count = filestore::CountWords(body.content);
    return {};
  };
  // Read, kept, written and counted into the novel's totals within one hold of the mutex.
  auto written = filestore::EditChapter(fs, novel_id, chapter_id, edit);
  if (old_size) {
    logging::Printf("[资产动态] 调试: req.Content长度={}, oldContent长度={}, contentChanged={}",
                    body.content.size(), *old_size, changed);
  }
  if (!written) {
    if (foreign_volume) return middleware::WriteInvalidRequestError(c, kForeignVolume, std::nullopt);
    if (ChapterMissing(written.error())) return middleware::WriteNotFoundError(c, "章节", chapter_id);
    return middleware::WriteInternalServerError(c, written.error());
  }
  if (changed) {
    if (AutoUpdateAssets(c)) {
      logging::Printf("[资产动态] 检测到内容变更，入队异步更新 novelID={} chapterIndex={}", novel_id, written->index);
      Enqueue(c, novel_id, body.content, body.title, written->index, chapter_id);
    }
    TriggerStyleLearning(AppOf(c), &fs, novel_id, body.content, written->index);
    TriggerSemanticIndex(AppOf(c), novel_id, chapter_id);
  }
  WriteChapterWithMeta(c, *written, changed);
}

void deleteChapter(http::Context& c) {
  auto ch = LoadChapter(c);
  if (!ch) return;
  auto& fs = Store(c);
  if (auto st = filestore::DeleteChapter(fs, c.Param("id"), c.Param("chapter_id")); !st) {
    if (ChapterMissing(st.error())) return middleware::WriteNotFoundError(c, "章节", c.Param("chapter_id"));
    return middleware::WriteInternalServerError(c, st.error());
  }
  (void)filestore::RefreshNovelStats(fs, c.Param("id"));
  WriteMessage(c, "success");
}

// Reads the stored chapter under the novel's mutex, lets edit change it and writes it.
void EditDraft(http::Context& c, const std::function<void(filestore::Chapter&)>& edit) {
  auto& fs = Store(c);
  const std::string novel_id = c.Param("id"), chapter_id = c.Param("chapter_id");
  auto written = fs.WithNovelLockResult<filestore::Chapter>(novel_id, [&]() -> util::Result<filestore::Chapter> {
    auto cur = filestore::GetChapter(fs, novel_id, chapter_id);
    if (!cur) return util::Fail(cur.error());
    edit(*cur);
    cur->updated_at = util::Time::Now();
    if (auto st = filestore::WriteChapterContentLocked(fs, *cur); !st) return util::Fail(st.error());
    return cur;
  });
  if (!written) {
    if (ChapterMissing(written.error())) return middleware::WriteNotFoundError(c, "章节", chapter_id);
    return middleware::WriteInternalServerError(c, written.error());
  }
  WriteChapter(c, *written);
}

void saveDraft(http::Context& c) {
  if (!LoadChapter(c)) return;
  auto body = DecodeBody(c);
  std::string draft;
  if (body) {
    util::json::Reader rd(*body, "DraftRequest");
    rd.Str("draft", draft);
    if (!rd.ok()) body = util::Fail(*rd.error());
  }
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  EditDraft(c, [&](filestore::Chapter& ch) {
    ch.draft = draft;
    ch.draft_updated_at = util::Time::Now();
  });
}

void deleteDraft(http::Context& c) {
  if (!LoadChapter(c)) return;
  EditDraft(c, [](filestore::Chapter& ch) {
    ch.draft.clear();
    ch.draft_updated_at = util::Time();
  });
}

void getSkeleton(http::Context& c) {
  auto ch = LoadChapter(c);
  if (!ch) return;
  auto text = filestore::GetSkeleton(Store(c), *ch);
  Ordered data = Ordered::object();
  data["exists"] = static_cast<bool>(text);
  data["skeleton"] = text ? *text : std::string();
  WriteData(c, data);
}

void moveChapterPosition(http::Context& c) {
  auto body = DecodeBody(c);
  int64_t position = 0;
  if (body) {
    util::json::Reader rd(*body, "MovePositionRequest");
    rd.Int("position", position);
    if (!rd.ok()) body = util::Fail(*rd.error());
  }
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  auto ch = LoadChapter(c);
  if (!ch) return;
  auto& fs = Store(c);
  const std::string novel_id = c.Param("id");
  auto st = fs.WithNovelLock(novel_id, [&]() {
    // The volume is read again under the mutex: the chapter may have moved since.
    auto cur = filestore::GetChapter(fs, novel_id, ch->id);
    if (!cur) return util::Status(util::Fail(cur.error()));
    return filestore::MoveChapterToPositionLocked(fs, novel_id, cur->volume_id, ch->id, position);
  });
  if (!st) {
    if (ChapterMissing(st.error())) return middleware::WriteNotFoundError(c, "章节", ch->id);
    return middleware::WriteInternalServerError(c, st.error());
  }
  WriteMessage(c, "移动成功");
}

void moveChapterVolume(http::Context& c) {
  auto body = DecodeBody(c);
  std::string volume_id;
  if (body) {
    util::json::Reader rd(*body, "MoveVolumeRequest");
    rd.Str("volume_id", volume_id);
    if (!rd.ok()) body = util::Fail(*rd.error());
  }
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  auto ch = LoadChapter(c);
  if (!ch) return;
  auto& fs = Store(c);
  const std::string novel_id = c.Param("id");
  // A target that is not there when the move arrives is the store's failure; one deleted while
  // the move waited for it is answered as a volume that is not there.
  const bool target_there = static_cast<bool>(filestore::GetVolume(fs, novel_id, volume_id));
  // The move acts on where the chapter is once it holds it: after another move that ran meanwhile.
  auto moved = filestore::MoveChapterIntoVolume(fs, novel_id, ch->id, volume_id);
  if (!moved) {
    if (ChapterMissing(moved.error())) return middleware::WriteNotFoundError(c, "章节", ch->id);
    if (target_there && moved.error().IsMissing(util::Record::kVolume)) {
      return middleware::WriteNotFoundError(c, "卷", volume_id);
    }
    return middleware::WriteInternalServerError(c, moved.error());
  }
  WriteMessage(c, *moved ? "移动成功" : "无需移动");
}

}  // namespace

void RegisterChapterRoutes(http::RouterGroup& g) {
  g.GET("/:id/chapters", listChapters);
  g.POST("/:id/chapters", createChapter);
  g.GET("/:id/chapters/:chapter_id", getChapter);
  g.PUT("/:id/chapters/:chapter_id", updateChapter);
  g.DELETE("/:id/chapters/:chapter_id", deleteChapter);
  g.PUT("/:id/chapters/:chapter_id/draft", saveDraft);
  g.DELETE("/:id/chapters/:chapter_id/draft", deleteDraft);
  g.PUT("/:id/chapters/:chapter_id/move-position", moveChapterPosition);
  g.PUT("/:id/chapters/:chapter_id/move-volume", moveChapterVolume);
}

void RegisterAuthRequiredChapterRoutes(http::RouterGroup& g) { g.GET("/:id/chapters/:chapter_id/skeleton", getSkeleton); }

}  // namespace api
