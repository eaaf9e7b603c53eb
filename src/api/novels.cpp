// Novel routes, style notes and the chapter-asset queue status.
#include "filestore/novels.h"

#include "ai/background/asset_queue.h"
#include "api/asset_generation.h"
#include "api/app.h"
#include "api/chapter_response.h"
#include "api/chapter_writing.h"
#include "api/outlines.h"
#include "api/routes.h"
#include "filestore/fields.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "ai/services.h"

namespace api {
namespace {

using util::json::Ordered;

namespace fields = filestore::fields;
using fields::Merge;
using NovelRequest = fields::Request<filestore::Novel>;

// The keys of a novel body in the order they are read; a new novel takes them all.
constexpr fields::Rule kNovelBody[] = {
    {"title"},      {"description"},      {"writing_style_reference"}, {"genre"},         {"tags"},
    {"novel_type"}, {"target_words"},     {"words_per_chapter"},       {"chapter_count"}, {"use_volumes"},
    {"status"},     {"auto_learn_style"},
};

// A change keeps the type and the status a body leaves empty, and the sizes it gives as zero or
// less.
constexpr fields::Rule kNovelChange[] = {
    {"title"},
    {"description"},
    {"writing_style_reference"},
    {"genre"},
    {"tags"},
    {"novel_type", Merge::kIfNotEmpty},
    {"target_words", Merge::kIfPositive},
    {"words_per_chapter", Merge::kIfPositive},
    {"chapter_count", Merge::kIfPositive},
    {"use_volumes"},
    {"status", Merge::kIfNotEmpty},
    {"auto_learn_style"},
};

// Creation and change both decode through this one list. What differs is the rule list the caller
// later gives to Apply, so an empty status or a zero size passes here and is settled there. A body
// that cannot be parsed, or a field that fails to read, comes back as the error that the callers
// answer as an invalid request.
util::Result<NovelRequest> DecodeNovelRequest(const http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return util::Fail(body.error());
  NovelRequest r;
  util::json::Reader rd(*body, "NovelRequest");
  fields::Read(rd, fields::NovelFields(), std::span<const fields::Rule>(kNovelBody), r);
  if (!rd.ok()) return util::Fail(*rd.error());
  return r;
}

Ordered novelToResponse(const filestore::Novel& n) {
  return fields::ToJSON(fields::NovelFields(), n, fields::Form::kAnswer);
}


void listNovels(http::Context& c) {
  auto list = filestore::ListNovels(Store(c));
  if (!list) return middleware::WriteInternalServerError(c, list.error());
  // {"code":0,"data":[<novel>,...]} (null when there is none), written straight as text.
  std::string out = "{\"code\":0,\"data\":";
  // The loop below would give [] for an empty list, so the null that clients get for no novels
  // needs its own branch.
  if (list->empty()) {
    out += "null";
  } else {
    // 512 bytes a novel is only a first guess to save regrowing the text; longer novels still fit,
    // as the string grows when needed.
    out.reserve(list->size() * 512);
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ',';
      fields::AppendJSON(out, fields::NovelFields(), (*list)[i], fields::Form::kAnswer);
    }
    out += ']';
  }
  out += '}';
  c.JSON(200, std::move(out));
}

// Fills in the sizes and the status a body leaves out, then stores the novel. The order matters:
// the chapter count is derived from the two sizes, so both must be settled first. With no sizes
// given, a "long" novel gets 1000000 / 3500 = 285 chapters, a "short" one 20000 / 3500 = 5 and any
// other type 200000 / 3500 = 57.
void createNovel(http::Context& c) {
  auto req = DecodeNovelRequest(c);
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  filestore::Novel& b = req->values;
  // Only an exact zero counts as not given; a negative size is kept as sent, here and in the two
  // checks below.
  if (b.target_words == 0) {
    b.target_words = b.novel_type == "long" ? 1000000 : b.novel_type == "short" ? 20000 : 200000;
  }
  if (b.words_per_chapter == 0) b.words_per_chapter = 3500;
  // The divisor cannot be zero here, because a zero was replaced by 3500 just above. The division
  // drops the remainder, so a target smaller than one chapter gives a count of 0.
  if (b.chapter_count == 0) {
    // The smallest number divided by -1 overflows: it wraps around (to itself) instead of
    // stopping the process.
    b.chapter_count = b.words_per_chapter == -1
                          ? static_cast<int64_t>(0 - static_cast<uint64_t>(b.target_words))
                          : b.target_words / b.words_per_chapter;
  }
  if (b.status.empty()) b.status = "draft";
  filestore::Novel n;
  // The defaults were written into the request's own values, so this one copy carries them into
  // the novel with the fields the client sent.
  fields::Apply(fields::NovelFields(), kNovelBody, *req, n);
  if (auto st = filestore::CreateNovel(Store(c), n); !st) return middleware::WriteInternalServerError(c, st.error());
  WriteData(c, novelToResponse(n));
}

void getNovel(http::Context& c) {
  auto n = filestore::GetNovel(Store(c), c.Param("id"));
  if (!n) return middleware::WriteNotFoundError(c, "小说", c.Param("id"));
  WriteData(c, novelToResponse(*n));
}

// Looks the novel up twice. The first look, outside the lock, answers a missing novel before the
// body is decoded; the second, inside it, gives the record that is changed.
void updateNovel(http::Context& c) {
  std::string id = c.Param("id");
  if (!filestore::GetNovel(Store(c), id)) return middleware::WriteNotFoundError(c, "小说", id);
  auto req = DecodeNovelRequest(c);
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  auto& fs = Store(c);
  // Reading, changing and writing happen under one hold of the novel's lock. Applying the request
  // to a copy read before the lock could write back old values over a change made in between.
  auto written = fs.WithNovelLockResult<filestore::Novel>(id, [&]() -> util::Result<filestore::Novel> {
    auto n = filestore::GetNovel(fs, id);
    if (!n) return util::Fail(n.error());
    // With kNovelChange, a body holding target_words 0 and an empty status leaves both as stored,
    // while target_words 50000 replaces the old size. None of the defaults of createNovel are
    // filled in here, and the chapter count is not worked out anew when a size changes.
    fields::Apply(fields::NovelFields(), kNovelChange, *req, *n);
    n->updated_at = util::Time::Now();
    if (auto st = filestore::WriteNovelMetaLocked(fs, *n); !st) return util::Fail(st.error());
    return n;
  });
  if (!written) {
    // A novel deleted since the first look is answered as one that never was.
    if (written.error().IsMissing(util::Record::kNovel)) return middleware::WriteNotFoundError(c, "小说", id);
    return middleware::WriteInternalServerError(c, written.error());
  }
  WriteData(c, novelToResponse(*written));
}

// The novel is not looked up first, so what an unknown id gives is decided by DeleteNovel; every
// failure it reports is answered as an internal error.
void deleteNovel(http::Context& c) {
  if (auto st = filestore::DeleteNovel(Store(c), c.Param("id")); !st) {
    return middleware::WriteInternalServerError(c, st.error());
  }
  WriteMessage(c, "success");
}

void getStyleFeatures(http::Context& c) {
  auto text = Store(c).GetStyleFeatures(c.Param("id"));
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
    // A field of the wrong kind is stored as the body's own error, so that the single check below
    // answers it and an unparsable body alike.
    if (!rd.ok()) body = util::Fail(*rd.error());
  }
  if (!body) return middleware::WriteInvalidRequestError(c, body.error().message, body.error());
  // The body is checked before the novel, the reverse of updateNovel: a bad body sent for a
  // missing novel is answered as an invalid request, not as not found.
  if (!filestore::GetNovel(Store(c), c.Param("id"))) return middleware::WriteNotFoundError(c, "小说", c.Param("id"));
  if (auto st = Store(c).SaveStyleFeatures(c.Param("id"), content); !st) {
    return middleware::WriteInternalServerError(c, st.error());
  }
  WriteMessage(c, "success");
}

void getAssetQueueStatus(http::Context& c) {
  Ordered o = Ordered::object();
  ai::QueueStatusInfo info;
  // Without a queue the default-made info is answered, so the client still gets both keys with
  // status 200.
  if (ai::AssetQueue* q = AppOf(c).Services().ChapterAssetQueue()) info = q->QueueStatus(c.Param("id"));
  o["current_chapter_title"] = info.current_chapter_title;
  o["queue_length"] = info.queue_length;
  // The two keys stand at the top level of the answer, with no code or data around them.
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

// The login check is not made here but comes with the group passed in. A route moved from this
// list to RegisterNovelRoutes would be served without it.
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
