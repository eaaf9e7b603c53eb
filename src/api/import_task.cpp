#include "api/import_task.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <span>

#include "api/import_decode.h"
#include "filestore/chapter_appender.h"
#include "filestore/novels.h"
#include "filestore/totals.h"
#include "util/log.h"
#include "util/utf8.h"
#include "ai/base/notices.h"

namespace api {

namespace {

// Chapters given to the store at once by the file import.
constexpr size_t kImportRun = 32;

// The failure says that the novel is not there (deleted meanwhile).
bool NovelMissing(const util::Error& e) { return e.IsMissing(util::Record::kNovel); }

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

ImportedText importText(filestore::FileStore& fs, const std::string& novel_id, const std::string& text,
                        const std::string& split_mode) {
  std::vector<std::string> pieces = importPieces(text, split_mode);
  int64_t existing = ExistingChapterCount(fs, novel_id);
  std::vector<filestore::Chapter> chapters;
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string trimmed(util::utf8::TrimSpace(pieces[k]));
    if (trimmed.empty()) continue;
    chapters.push_back(chapterFromPiece(novel_id, trimmed, existing + static_cast<int64_t>(k) + 1));
  }
  // The chapters are written as runs, whose syncs are shared; a chapter that cannot be written is
  // left out and the ones after it still come.
  ImportedText out;
  filestore::ChapterAppender appender(fs, novel_id);
  std::span<filestore::Chapter> rest(chapters);
  while (!rest.empty()) {
    util::Status error;
    const size_t taken = appender.AddRun(rest, error);
    for (size_t i = 0; i < taken; ++i) out.created.push_back(std::move(rest[i]));
    if (taken >= rest.size()) break;
    // A novel deleted meanwhile takes no more chapters, and those made went with it.
    if (!error && NovelMissing(error.error())) {
      out.novel_gone = true;
      break;
    }
    rest = rest.subspan(taken + 1);
  }
  if (auto st = filestore::RefreshNovelStats(fs, novel_id); !st && NovelMissing(st.error())) out.novel_gone = true;
  return out;
}

ImportTaskDeps DefaultImportTaskDeps(filestore::FileStore& fs, ai::Notices* notices, const std::string& novel_id) {
  ImportTaskDeps deps;
  auto appender = std::make_shared<filestore::ChapterAppender>(fs, novel_id);
  deps.create_chapter = [appender](filestore::Chapter& ch) { return appender->Add(ch); };
  deps.create_chapters = [appender](std::vector<filestore::Chapter>& run, util::Status& error) {
    return appender->AddRun(run, error);
  };
  deps.progress = [notices, novel_id](int progress, int done, int total, const std::string& message) {
    if (notices) notices->NotifyImportProgress(novel_id, progress, done, total, message);
  };
  deps.complete = [notices, novel_id](bool success, int count, const std::string& error) {
    if (notices) notices->NotifyImportComplete(novel_id, success, count, error);
  };
  return deps;
}

void executeImportTask(filestore::FileStore& fs, ai::Notices* notices, const std::string& novel_id,
                       std::string_view text, const std::string& split_mode,
                       std::function<bool()> stop_requested) {
  ImportTaskDeps deps = DefaultImportTaskDeps(fs, notices, novel_id);
  deps.stop_requested = std::move(stop_requested);
  runImportTask(fs, novel_id, text, split_mode, deps);
}

namespace {

void RunImport(filestore::FileStore& fs, const std::string& novel_id, std::string_view text,
               const std::string& split_mode, const ImportTaskDeps& deps) {
  util::Logf("[导入] 开始执行任务，novelID: {}, splitMode: {}", novel_id, split_mode);
  if (split_mode == "chapter") {
    util::LogLine("[导入] 开始按章节拆分...");
  } else {
    util::LogLine("[导入] 不拆分，作为单章节导入...");
  }
  // The pieces are read where they stand in the book, unless they had to be made apart from it.
  std::vector<std::string> made;
  std::vector<std::string_view> pieces = importPieceViews(text, split_mode, made);
  const int total = static_cast<int>(pieces.size());
  util::Logf("[导入] 章节拆分完成，共识别到 {} 个章节", total);
  deps.progress(0, 0, total, fmt::format("共识别到 {} 个章节，开始导入...", total));

  int64_t existing = ExistingChapterCount(fs, novel_id);
  util::Logf("[导入] 现有章节数: {}, 新章节从索引 {} 开始", existing, existing + 1);

  int created = 0;
  int failed = 0;
  std::string first_error;
  // The pieces go to the store in runs (one at a time when only single creations are offered),
  // one run after another on this thread: a run is made ready, written, and its lines and notices
  // are given, each piece's in the piece's order. After a failed creation the pieces behind it are
  // numbered anew and given again. (Making a run ready and reporting it take a fraction of a
  // millisecond; handing runs to other threads cost more in waiting for those threads than it saved.)
  const size_t run_size = deps.create_chapters ? kImportRun : 1;
  struct Entry {
    int k;
    bool blank;
    bool from_line;
  };
  struct Run {
    std::vector<Entry> entries;
    std::vector<filestore::Chapter> chapters;
    int next_k = 0;  // the first piece after the run
    size_t made = 0;
    util::Status error;
  };
  auto prepare = [&](int k, int64_t number) {
    Run run;
    for (; k <= total && run.chapters.size() < run_size; ++k) {
      std::string_view trimmed = util::utf8::TrimSpace(pieces[static_cast<size_t>(k - 1)]);
      if (trimmed.empty()) {
        run.entries.push_back({k, true, false});
        continue;
      }
      filestore::Chapter ch = chapterFromPiece(novel_id, std::string(trimmed), number++);
      bool from_line = false;
      (void)pieceTitle(ch.content, ch.index, &from_line);
      run.entries.push_back({k, false, from_line});
      run.chapters.push_back(std::move(ch));
    }
    run.next_k = k;
    return run;
  };
  auto create = [&deps](Run& run) {
    if (run.chapters.empty()) return;
    if (deps.create_chapters) {
      run.made = std::min(deps.create_chapters(run.chapters, run.error), run.chapters.size());
      return;
    }
    for (; run.made < run.chapters.size(); ++run.made) {
      run.error = deps.create_chapter(run.chapters[run.made]);
      if (!run.error) break;
    }
  };
  // Gives the lines and notices of a written run; when a chapter of it failed, the piece to go on from.
  auto report = [&](Run& run) -> int {
    size_t c = 0;
    for (const Entry& e : run.entries) {
      if (!made.empty()) {
        // The piece's text is in its chapter or on disk now; the rest of the book need not be kept twice.
        std::string& piece = made[static_cast<size_t>(e.k - 1)];
        pieces[static_cast<size_t>(e.k - 1)] = {};
        piece.clear();
        piece.shrink_to_fit();
      }
      if (e.blank) {
        util::Logf("[导入] 第 {} 个章节内容为空，跳过", e.k);
        continue;
      }
      const filestore::Chapter& ch = run.chapters[c];
      if (e.from_line) {
        util::Logf("[导入] 第 {} 章使用标题: {}", e.k, ch.title);
      } else {
        util::Logf("[导入] 第 {} 章使用默认标题: {}", e.k, ch.title);
      }
      util::Logf("[导入] 开始创建第 {} 章: {}", e.k, ch.title);
      if (c == run.made) {
        std::string message = run.error ? std::string("chapter not created") : run.error.error().message;
        util::Logf("[导入] 创建章节失败: {}", message);
        if (failed++ == 0) first_error = message;
        return e.k + 1;
      }
      ++c;
      ++created;
      util::Logf("[导入] 第 {} 章创建成功，已完成 {}/{}", e.k, created, total);
      int progress = static_cast<int>(static_cast<double>(created) / static_cast<double>(total) * 100);
      util::Logf("[导入] 进度: {}%, 已完成 {} 章，共 {} 章", progress, created, total);
      deps.progress(progress, created, total, fmt::format("正在导入第 {}/{} 章...", created, total));
    }
    return 0;
  };

  // A stop begins no further run: the run being written when it is asked for is finished.
  bool stopped = false;
  auto stopping = [&] { return stopped = stopped || (deps.stop_requested && deps.stop_requested()); };
  for (int k = 1; k <= total;) {
    if (k > 1 && stopping()) break;
    Run run = prepare(k, existing + created + 1);
    create(run);
    int resume;
    {
      // The run's lines (several per chapter) go out in one write, each with the time it was logged.
      util::DeferLogScope run_lines;
      resume = report(run);
    }
    k = resume > 0 ? resume : run.next_k;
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
  if (stopped) {
    util::Logf("[导入] 任务已停止，已创建 {} 个章节", created);
    deps.complete(false, created, fmt::format("导入已停止，已创建 {} 个章节", created));
    return;
  }
  util::Logf("[导入] 任务完成，成功创建 {} 个章节", created);
  if (failed > 0) {
    // Chapters that could not be created are reported, so that no part of the book goes missing unnoticed.
    deps.complete(false, created, fmt::format("{} 个章节创建失败: {}", failed, first_error));
    return;
  }
  deps.complete(true, created, "");
}

}  // namespace

void runImportTask(filestore::FileStore& fs, const std::string& novel_id, std::string_view text,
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
