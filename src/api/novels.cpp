// Novel routes, style notes and the chapter-asset queue status.
#include "filestore/novels.h"

#include "ai/asset_queue.h"
#include "api/asset_generation.h"
#include "api/chapter_response.h"
#include "api/chapter_writing.h"
#include "api/outlines.h"
#include "api/routes.h"
#include "filestore/store.h"
#include "middleware/errors.h"

namespace api {
namespace {

using util::json::Ordered;

struct NovelRequest {
  std::string title, description, writing_style_reference, genre;
  std::vector<std::string> tags;
  std::string novel_type;
  int64_t target_words = 0, words_per_chapter = 0, chapter_count = 0;
  bool use_volumes = false;
  std::string status;
  bool auto_learn_style = false;
};

util::Result<NovelRequest> DecodeNovelRequest(const http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return util::Fail(body.error());
  NovelRequest r;
  util::json::Reader rd(*body, "NovelRequest");
  rd.Str("title", r.title)
      .Str("description", r.description)
      .Str("writing_style_reference", r.writing_style_reference)
      .Str("genre", r.genre)
      .StrList("tags", r.tags)
      .Str("novel_type", r.novel_type)
      .Int("target_words", r.target_words)
      .Int("words_per_chapter", r.words_per_chapter)
      .Int("chapter_count", r.chapter_count)
      .Bool("use_volumes", r.use_volumes)
      .Str("status", r.status)
      .Bool("auto_learn_style", r.auto_learn_style);
  if (!rd.ok()) return util::Fail(*rd.error());
  return r;
}

Ordered novelToResponse(const filestore::Novel& n) {
  std::string tags;
  for (size_t i = 0; i < n.tags.size(); ++i) {
    if (i) tags += ",";
    tags += n.tags[i];
  }
  Ordered o = Ordered::object();
  o["id"] = n.id;
  o["title"] = n.title;
  o["description"] = n.description;
  o["writing_style_reference"] = n.writing_style_reference;
  o["genre"] = n.genre;
  o["tags"] = tags;
  o["novel_type"] = n.novel_type;
  o["target_words"] = n.target_words;
  o["words_per_chapter"] = n.words_per_chapter;
  o["chapter_count"] = n.chapter_count;
  o["use_volumes"] = n.use_volumes;
  o["status"] = n.status;
  o["auto_learn_style"] = n.auto_learn_style;
  o["created_at"] = n.created_at.Format();
  o["updated_at"] = n.updated_at.Format();
  return o;
}

filestore::FileStore& Store() { return *filestore::FileStore::Global(); }

void listNovels(http::Context& c) {
  auto list = filestore::ListNovels(Store());
  if (!list) return middleware::WriteInternalServerError(c, list.error());
  WriteData(c, ListOrNull(*list, novelToResponse));
}

void createNovel(http::Context& c) {
  auto req = DecodeNovelRequest(c);
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  if (req->target_words == 0) {
    req->target_words = req->novel_type == "long" ? 1000000 : req->novel_type == "short" ? 20000 : 200000;
  }
  if (req->words_per_chapter == 0) req->words_per_chapter = 3500;
  if (req->chapter_count == 0) {
    // The smallest number divided by -1 overflows: it wraps around (to itself) instead of
    // stopping the process.
    req->chapter_count = req->words_per_chapter == -1
                             ? static_cast<int64_t>(0 - static_cast<uint64_t>(req->target_words))
                             : req->target_words / req->words_per_chapter;
  }
  if (req->status.empty()) req->status = "draft";
  filestore::Novel n;
  n.title = req->title;
  n.description = req->description;
  n.writing_style_reference = req->writing_style_reference;
  n.genre = req->genre;
  n.tags = req->tags;
  n.novel_type = req->novel_type;
  n.target_words = req->target_words;
  n.words_per_chapter = req->words_per_chapter;
  n.chapter_count = req->chapter_count;
  n.use_volumes = req->use_volumes;
  n.status = req->status;
  n.auto_learn_style = req->auto_learn_style;
  if (auto st = filestore::CreateNovel(Store(), n); !st) return middleware::WriteInternalServerError(c, st.error());
  WriteData(c, novelToResponse(n));
}

void getNovel(http::Context& c) {
  auto n = filestore::GetNovel(Store(), c.Param("id"));
  if (!n) return middleware::WriteNotFoundError(c, "小说", c.Param("id"));
  WriteData(c, novelToResponse(*n));
}

void updateNovel(http::Context& c) {
  std::string id = c.Param("id");
  if (!filestore::GetNovel(Store(), id)) return middleware::WriteNotFoundError(c, "小说", id);
  auto req = DecodeNovelRequest(c);
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  auto& fs = Store();
  auto written = fs.WithNovelLockResult<filestore::Novel>(id, [&]() -> util::Result<filestore::Novel> {
    auto n = filestore::GetNovel(fs, id);
    if (!n) return util::Fail(n.error());
    n->title = req->title;
    n->description = req->description;
    n->writing_style_reference = req->writing_style_reference;
    n->genre = req->genre;
    n->tags = req->tags;
    n->use_volumes = req->use_volumes;
    n->auto_learn_style = req->auto_learn_style;
    if (!req->novel_type.empty()) n->novel_type = req->novel_type;
    if (!req->status.empty()) n->status = req->status;
    if (req->target_words > 0) n->target_words = req->target_words;
    if (req->words_per_chapter > 0) n->words_per_chapter = req->words_per_chapter;
    if (req->chapter_count > 0) n->chapter_count = req->chapter_count;
    n->updated_at = util::Time::Now();
    if (auto st = filestore::WriteNovelMetaLocked(fs, *n); !st) return util::Fail(st.error());
    return n;
  });
  if (!written) return middleware::WriteInternalServerError(c, written.error());
  WriteData(c, novelToResponse(*written));
}

void deleteNovel(http::Context& c) {
  if (auto st = filestore::DeleteNovel(Store(), c.Param("id")); !st) {
    return middleware::WriteInternalServerError(c, st.error());
  }
  WriteMessage(c, "success");
}

void getStyleFeatures(http::Context& c) {
  auto text = Store().GetStyleFeatures(c.Param("id"));
  if (!text) return middleware::WriteInternalServerError(c, text.error());
  Ordered data = Ordered::object();
  data["content"] = *text;
  WriteData(c, data);
}

void updateStyleFeatures(http::Context& c) {
  auto body = DecodeBody(c);
  std::string content;
  if (body) {
    util::json::Reader rd(*body, "StyleFeaturesUpdateRequest");
    rd.Str("content", content);
    if (!rd.ok()) body = util::Fail(*rd.error());
  }
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  if (auto st = Store().SaveStyleFeatures(c.Param("id"), content); !st) {
    return middleware::WriteInternalServerError(c, st.error());
  }
  WriteMessage(c, "success");
}

void getAssetQueueStatus(http::Context& c) {
  Ordered o = Ordered::object();
  ai::QueueStatusInfo info;
  if (ai::AssetQueue* q = ai::GlobalAssetQueue()) info = q->QueueStatus(c.Param("id"));
  o["current_chapter_title"] = info.current_chapter_title;
  o["queue_length"] = info.queue_length;
  c.JSON(200, util::json::Dump(o));
}

}  // namespace

void RegisterNovelRoutes(http::RouterGroup& g) {
  g.GET("", listNovels);
  g.POST("", createNovel);
  g.GET("/:id", getNovel);
  g.PUT("/:id", updateNovel);
  g.DELETE("/:id", deleteNovel);
  g.GET("/:id/asset-queue-status", getAssetQueueStatus);
}

void RegisterAuthRequiredNovelRoutes(http::RouterGroup& g) {
  g.GET("/:id/style-features", getStyleFeatures);
  g.PUT("/:id/style-features", updateStyleFeatures);
  RegisterAuthRequiredChapterRoutes(g);
  g.POST("/:id/chapters/:chapter_id/continue", continueChapter);
  g.POST("/:id/chapters/:chapter_id/polish", polishChapter);
  g.POST("/:id/assets/generate", generateAssetForNovel);
  g.POST("/:id/outlines/generate", GenerateOutline);
  g.POST("/:id/outlines/fill", FillOutlineFields);
}

}  // namespace api
