// Chapter import routes: a book from a JSON body, or from an uploaded UTF-8 or GBK file.
#include <algorithm>
#include <exception>
#include <memory>

#include "ai/base/runtime.h"
#include "ai/services.h"
#include "ws/hub.h"
#include "api/chapter_response.h"
#include "api/app.h"
#include "api/import_decode.h"
#include "api/import_task.h"
#include "api/memory.h"
#include "api/routes.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "middleware/errors.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace api {

namespace {

constexpr size_t kMaxImportFileBytes = 20 * 1024 * 1024;
// The multipart body may carry the form's boundaries and headers besides a file of the largest size.
constexpr size_t kMaxImportBodyBytes = kMaxImportFileBytes + 1024 * 1024;


void importChapters(http::Context& c) {
  const std::string novel_id = c.Param("id");
  auto body = util::json::Parse(c.Body());
  if (!body) {
    middleware::WriteInvalidRequestError(c, body.error().message, body.error());
    return;
  }
  std::string content, split_mode;
  util::json::Reader r(*body, "ImportRequest");
  r.Str("content", content).Str("split_mode", split_mode);
  if (!r.ok()) {
    middleware::WriteInvalidRequestError(c, r.error()->message, *r.error());
    return;
  }
  // Nothing is created for a novel that does not exist.
  if (!filestore::GetNovel(Store(c), novel_id)) {
    middleware::WriteNotFoundError(c, "小说", novel_id);
    return;
  }
  auto [created, novel_gone] = importText(Store(c), novel_id, content, split_mode);
  // A novel deleted during the import is answered as one that never was: its chapters went with it.
  if (novel_gone) {
    middleware::WriteNotFoundError(c, "小说", novel_id);
    return;
  }
  util::json::Ordered answer = {{"code", 0}, {"message", "success"}, {"data", nullptr}};
  if (!created.empty()) {
    util::json::Ordered data = util::json::Ordered::array();
    for (const auto& ch : created) data.push_back(chapterToResponse(ch));
    answer["data"] = std::move(data);
  }
  c.JSON(200, util::json::Dump(answer));
}

void importChaptersFromFile(http::Context& c) {
  const std::string novel_id = c.Param("id");
  if (!filestore::GetNovel(Store(c), novel_id)) {
    middleware::WriteNotFoundError(c, "小说", novel_id);
    return;
  }
  if (c.Body().size() > kMaxImportBodyBytes) {
    middleware::WriteValidationError(c, "file", "文件大小不能超过20MB");
    return;
  }
  auto form = c.Multipart(kMaxImportBodyBytes);
  http::MultipartFile* file = nullptr;
  if (form) {
    auto it = std::find_if(form->files.begin(), form->files.end(), [](const auto& f) { return f.field == "file"; });
    if (it != form->files.end()) file = &*it;
  }
  if (!file) {
    middleware::WriteInvalidRequestError(c, "请选择要导入的文件", form ? std::nullopt : std::optional(form.error()));
    return;
  }
  if (file->data.size() > kMaxImportFileBytes) {
    middleware::WriteValidationError(c, "file", "文件大小不能超过20MB");
    return;
  }
  // A UTF-8 book is read where it came, in the request's body (which the task keeps), without a
  // copy of its bytes; any other book is decoded into a text of its own.
  std::shared_ptr<const std::string> body;
  std::string_view book = file->data;
  std::string decoded;
  if (util::utf8::Valid(book)) {
    body = c.SharedBody();
  } else {
    decoded = decodeBytes(book);
    book = {};
  }
  std::string split_mode = form->Value("split_mode").value_or("chapter");
  filestore::FileStore* fs = &Store(c);
  // The task runs on a thread of the engine's runtime, which the engine's shutdown stops and
  // joins: the import then ends after the run of chapters it is writing, with those in the order.
  std::shared_ptr<ai::Runtime> rt = AppOf(c).Services().GetRuntime();
  ai::Notices* notices = &AppOf(c).Hub();
  bool started = false;
  try {
    // The runtime outlives its tasks (it joins them before it goes).
    ai::Runtime* owner = rt.get();
    started = rt->Spawn([fs, notices, owner, novel_id, body = std::move(body), book, decoded = std::move(decoded),
                         split_mode = std::move(split_mode)]() mutable {
      executeImportTask(*fs, notices, novel_id, body ? book : std::string_view(decoded), split_mode,
                        [owner] { return owner->Stopped(); });
      // The book and its chapters are on disk: the memory they took goes back to the system, not
      // only to the allocator's free lists (several imports at once leave megabytes in each).
      body.reset();
      std::string().swap(decoded);
      ReleaseFreeMemory();
    });
  } catch (const std::exception& e) {
    // No thread could be started: nothing was imported.
    middleware::WriteInternalServerError(c, util::Error(std::string("import task not started: ") + e.what()));
    return;
  }
  if (!started) {
    middleware::WriteInternalServerError(c, util::Error("import task not started: the server is stopping"));
    return;
  }
  c.JSON(200, R"({"code":0,"message":"导入任务已创建","data":{}})");
}

// A file upload whose body is over the server's limit: answered like a file over the import's own
// limit, from the request's head, without reading the body.
void importFileTooLarge(http::Context& c) {
  const std::string novel_id = c.Param("id");
  if (!filestore::GetNovel(Store(c), novel_id)) {
    middleware::WriteNotFoundError(c, "小说", novel_id);
    return;
  }
  middleware::WriteValidationError(c, "file", "文件大小不能超过20MB");
}

}  // namespace

void RegisterImportRoutes(http::RouterGroup& novels) {
  novels.POST("/:id/chapters/import", importChapters);
  novels.POST("/:id/chapters/import-file", importChaptersFromFile);
  novels.OnBodyTooLarge("POST", "/:id/chapters/import-file", importFileTooLarge);
}

}  // namespace api
