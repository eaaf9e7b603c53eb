// Routes of the semantic index under "/api/vectorstore" (no sign-in needed): a novel's index
// state, a rebuild, the indexing of one chapter, and the deletion of index data. Rebuilds and
// chapter runs go to the novel's indexing worker and are answered at once.
#include <memory>
#include <string>

#include "ai/vectorstore/manager.h"
#include "api/routes.h"
#include "api/app.h"
#include "http/context.h"
#include "logging/logger.h"
#include "util/json.h"

namespace api {
namespace {

namespace vs = ai::vectorstore;

// {"code": code, "message": message}, keys in byte order.
void Reply(http::Context& c, int status, int code, const std::string& message) {
  util::json::Value o = util::json::Value::object();
  o["code"] = code;
  o["message"] = message;
  c.JSON(status, util::json::Dump(o));
}
void Fail(http::Context& c, int status, const std::string& message) { Reply(c, status, -1, message); }

constexpr const char* kNotInitialized = "向量存储未初始化";

void getVectorStoreStatus(http::Context& c) {
  const std::string novel_id = c.Param("novelId");
  util::json::Value data = util::json::Value::object();
  data["enabled"] = false;
  data["indexed"] = false;
  data["chunk_count"] = 0;
  if (vs::Manager* m = &AppOf(c).Vectors()) {
    data["enabled"] = vs::SemanticSearchEnabled(m->Store());
    if (auto store = m->GetVectorStore(novel_id)) {
      if (auto meta = (*store)->GetMetadata(novel_id)) {
        data["indexed"] = true;
        data["chunk_count"] = meta->ChunkCount;
      }
    }
  }
  util::json::Value o = util::json::Value::object();
  o["code"] = 0;
  o["data"] = data;
  c.JSON(200, util::json::Dump(o));
}

void indexNovel(http::Context& c) {
  vs::Manager* m = &AppOf(c).Vectors();
  if (!m) return Fail(c, 400, kNotInitialized);
  const std::string novel_id = c.Param("novelId");
  auto store = m->GetVectorStore(novel_id);
  if (!store) return Fail(c, 400, store.error().message);
  (*store)->RunIndexing([weak = std::weak_ptr<vs::VectorStore>(*store), novel_id](const ai::CallContext& ctx) {
    auto store = weak.lock();
    if (!store) return;
    if (auto st = store->IndexAllChapters(ctx, novel_id); !st) {
      logging::Printf("[VectorStore] 全量索引失败: {}", st.error().message);
    }
  });
  Reply(c, 200, 0, "全量索引已开始");
}

void indexChapter(http::Context& c) {
  vs::Manager* m = &AppOf(c).Vectors();
  if (!m) return Fail(c, 400, kNotInitialized);
  if (!vs::SemanticSearchEnabled(m->Store())) return Reply(c, 200, 0, "语义搜索未启用");
  const std::string novel_id = c.Param("novelId");
  const std::string chapter_id = c.Param("chapterId");
  auto store = m->GetVectorStore(novel_id);
  if (!store) return Fail(c, 400, store.error().message);
  (*store)->RunIndexing([weak = std::weak_ptr<vs::VectorStore>(*store), novel_id,
                         chapter_id](const ai::CallContext& ctx) {
    auto store = weak.lock();
    if (!store) return;
    if (auto st = store->IndexChapter(ctx, novel_id, chapter_id); !st) {
      logging::Printf("[VectorStore] 索引章节失败: {}", st.error().message);
    }
  });
  Reply(c, 200, 0, "章节索引已开始");
}

// The store that removes a novel's chunks. An id that names no novel (one deleted already) opens
// no store of its own: its chunks, if any are left, go through the all-novels store, which shares
// the one database.
util::Result<std::shared_ptr<vs::VectorStore>> StoreForDelete(vs::Manager& m, const std::string& novel_id) {
  auto store = m.GetVectorStore(novel_id);
  if (!store && store.error().kind == util::ErrorKind::kNotFound) return m.GetVectorStore("");
  return store;
}

void deleteNovelIndex(http::Context& c) {
  vs::Manager* m = &AppOf(c).Vectors();
  if (!m) return Fail(c, 400, kNotInitialized);
  const std::string novel_id = c.Param("novelId");
  auto store = StoreForDelete(*m, novel_id);
  if (!store) return Fail(c, 400, store.error().message);
  if (auto st = (*store)->DeleteNovelIndex(novel_id); !st) return Fail(c, 500, st.error().message);
  Reply(c, 200, 0, "索引已删除");
}

void deleteChapterIndex(http::Context& c) {
  vs::Manager* m = &AppOf(c).Vectors();
  if (!m) return Fail(c, 400, kNotInitialized);
  auto store = StoreForDelete(*m, c.Param("novelId"));
  if (!store) return Fail(c, 400, store.error().message);
  if (auto st = (*store)->DeleteChapterIndex(c.Param("chapterId")); !st) return Fail(c, 500, st.error().message);
  Reply(c, 200, 0, "章节索引已删除");
}

}  // namespace

void setupVectorStoreRoutes(http::RouterGroup& group) {
  http::RouterGroup g = group.Group("/vectorstore");
  g.GET("/status/:novelId", getVectorStoreStatus);
  g.POST("/index/:novelId", indexNovel);
  g.POST("/index/:novelId/chapter/:chapterId", indexChapter);
  g.DELETE("/index/:novelId", deleteNovelIndex);
  g.DELETE("/index/:novelId/chapter/:chapterId", deleteChapterIndex);
}

}  // namespace api
