#include "api/import_task.h"

#include <exception>
#include <memory>

#include "api/import_decode.h"
#include "filestore/chapter_appender.h"
#include "filestore/totals.h"
#include "util/log.h"
#include "util/utf8.h"
#include "ws/hub.h"

namespace api {

namespace {

int64_t ExistingChapterCount(filestore::FileStore& fs, const std::string& novel_id) {
  auto chapters = filestore::ListChapters(fs, novel_id);
  return chapters ? static_cast<int64_t>(chapters->size()) : 0;
}

}  // namespace

filestore::Chapter chapterFromPiece(const std::string& novel_id, const std::string& trimmed_piece, int64_t number) {
  filestore::Chapter ch;
  ch.novel_id = novel_id;
  ch.title = pieceTitle(trimmed_piece, number);
  ch.content = trimmed_piece;
  ch.word_count = filestore::CountWords(trimmed_piece);
  ch.index = number;
  ch.status = "imported";
  return ch;
}

std::vector<filestore::Chapter> importText(filestore::FileStore& fs, const std::string& novel_id,
                                           const std::string& text, const std::string& split_mode) {
  std::vector<std::string> pieces = importPieces(text, split_mode);
  int64_t existing = ExistingChapterCount(fs, novel_id);
  std::vector<filestore::Chapter> created;
  filestore::ChapterAppender appender(fs, novel_id);
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string trimmed(util::utf8::TrimSpace(pieces[k]));
    if (trimmed.empty()) continue;
    filestore::Chapter ch = chapterFromPiece(novel_id, trimmed, existing + static_cast<int64_t>(k) + 1);
    if (appender.Add(ch)) created.push_back(std::move(ch));
  }
  // The chapters written stay listed even when the order cannot be written (listings also show
  // chapter folders that the order does not name).
  (void)appender.Flush();
  (void)filestore::RefreshNovelStats(fs, novel_id);
  return created;
}

ImportTaskDeps DefaultImportTaskDeps(filestore::FileStore& fs, const std::string& novel_id) {
  ImportTaskDeps deps;
  auto appender = std::make_shared<filestore::ChapterAppender>(fs, novel_id);
  deps.create_chapter = [appender](filestore::Chapter& ch) { return appender->Add(ch); };
  deps.finish_chapters = [appender]() { return appender->Flush(); };
  deps.progress = [novel_id](int progress, int done, int total, const std::string& message) {
    ws::NotifyImportProgress(novel_id, progress, done, total, message);
  };
  deps.complete = [novel_id](bool success, int count, const std::string& error) {
    ws::NotifyImportComplete(novel_id, success, count, error);
  };
  return deps;
}

void executeImportTask(filestore::FileStore& fs, const std::string& novel_id, const std::string& text,
                       const std::string& split_mode) {
  runImportTask(fs, novel_id, text, split_mode, DefaultImportTaskDeps(fs, novel_id));
}

namespace {

void RunImport(filestore::FileStore& fs, const std::string& novel_id, const std::string& text,
               const std::string& split_mode, const ImportTaskDeps& deps) {
  util::Logf("[导入] 开始执行任务，novelID: {}, splitMode: {}", novel_id, split_mode);
  if (split_mode == "chapter") {
    util::LogLine("[导入] 开始按章节拆分...");
  } else {
    util::LogLine("[导入] 不拆分，作为单章节导入...");
  }
  std::vector<std::string> pieces = importPieces(text, split_mode);
  const int total = static_cast<int>(pieces.size());
  util::Logf("[导入] 章节拆分完成，共识别到 {} 个章节", total);
  deps.progress(0, 0, total, fmt::format("共识别到 {} 个章节，开始导入...", total));

  int64_t existing = ExistingChapterCount(fs, novel_id);
  util::Logf("[导入] 现有章节数: {}, 新章节从索引 {} 开始", existing, existing + 1);

  int created = 0;
  int failed = 0;
  std::string first_error;
  for (int k = 1; k <= total; ++k) {
    std::string trimmed(util::utf8::TrimSpace(pieces[static_cast<size_t>(k - 1)]));
    // The piece's text is in `trimmed`; the rest of the book need not be kept twice.
    pieces[static_cast<size_t>(k - 1)].clear();
    pieces[static_cast<size_t>(k - 1)].shrink_to_fit();
    if (trimmed.empty()) {
      util::Logf("[导入] 第 {} 个章节内容为空，跳过", k);
      continue;
    }
    int64_t number = existing + created + 1;
    filestore::Chapter ch = chapterFromPiece(novel_id, trimmed, number);
    bool from_line = false;
    (void)pieceTitle(trimmed, number, &from_line);
    if (from_line) {
      util::Logf("[导入] 第 {} 章使用标题: {}", k, ch.title);
    } else {
      util::Logf("[导入] 第 {} 章使用默认标题: {}", k, ch.title);
    }
    util::Logf("[导入] 开始创建第 {} 章: {}", k, ch.title);
    auto st = deps.create_chapter(ch);
    if (!st) {
      util::Logf("[导入] 创建章节失败: {}", st.error().message);
      if (failed++ == 0) first_error = st.error().message;
      continue;
    }
    ++created;
    util::Logf("[导入] 第 {} 章创建成功，已完成 {}/{}", k, created, total);
    int progress = static_cast<int>(static_cast<double>(created) / static_cast<double>(total) * 100);
    util::Logf("[导入] 进度: {}%, 已完成 {} 章，共 {} 章", progress, created, total);
    deps.progress(progress, created, total, fmt::format("正在导入第 {}/{} 章...", created, total));
  }

  if (deps.finish_chapters) {
    if (auto st = deps.finish_chapters(); !st) {
      util::Logf("[导入] 创建章节失败: {}", st.error().message);
      if (failed++ == 0) first_error = st.error().message;
    }
  }
  util::Logf("[导入] 章节创建完成，共创建 {} 个章节", created);
  util::LogLine("[导入] 开始刷新小说统计...");
  (void)filestore::RefreshNovelStats(fs, novel_id);
  util::LogLine("[导入] 小说统计刷新完成");
  util::Logf("[导入] 任务完成，成功创建 {} 个章节", created);
  if (failed > 0) {
    // Chapters that could not be created are reported, so that no part of the book goes missing unnoticed.
    deps.complete(false, created, fmt::format("{} 个章节创建失败: {}", failed, first_error));
    return;
  }
  deps.complete(true, created, "");
}

}  // namespace

void runImportTask(filestore::FileStore& fs, const std::string& novel_id, const std::string& text,
                   const std::string& split_mode, const ImportTaskDeps& deps) {
  auto fault = [&](const std::string& what) {
    util::Logf("[导入] 任务异常: {}", what);
    try {
      deps.complete(false, 0, "导入异常: " + what);
    } catch (...) {
    }
  };
  try {
    RunImport(fs, novel_id, text, split_mode, deps);
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown error");
  }
}

}  // namespace api
