#pragma once
// The model-call log: one JSON line per recorded chat-model call, one log per
// novel ("ai_logs.jsonl" in the novel's folder) and one global log at the top
// of the data folder for calls of no novel (the empty novel id), each with a
// count file beside it. Writers are cached per log and serialise their appends;
// readers page from the end of the file and read lines of any length whole.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/rfc3339.h"
#include "util/unique_fd.h"

namespace filestore {

struct AILogMessage {
  std::string role;
  std::string content;
};

struct AILogOptions {  // each left out of the line when 0
  double temperature = 0;
  double top_p = 0;
  int64_t max_tokens = 0;
  double presence_penalty = 0;
  double frequency_penalty = 0;
};

struct AILogRequest {
  std::optional<std::vector<AILogMessage>> messages;  // none: written as null
  AILogOptions options;
};

struct AILogResponse {
  std::string content;  // always written
  std::string error;
  bool done = false;  // always written
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t prompt_tokens_cached = 0;
  int64_t completion_tokens_cached = 0;
  double cache_hit_rate = 0;
  std::string cache_status;
  int64_t duration_ms = 0;
};

struct AILogMetadata {  // each left out when empty
  std::string asset_type;
  int64_t chapter_num = 0;
  std::string source_type;
  int64_t iteration = 0;
};

struct AILogEntry {
  std::string id;
  std::string novel_id;  // left out when empty
  util::Time timestamp;  // the zero time: not set
  std::string provider_id;
  std::string model;
  AILogRequest request;
  AILogResponse response;
  AILogMetadata metadata;
};

// One line's JSON (without the line feed), and its reading back.
util::Result<std::string> EncodeAILogEntry(const AILogEntry& e);
util::Result<AILogEntry> DecodeAILogEntry(std::string_view line);

// The append-only writer of one log with its entry count.
class AILogger {
 public:
  ~AILogger();
  AILogger(const AILogger&) = delete;
  AILogger& operator=(const AILogger&) = delete;

  // Appends one entry; fills its id and timestamp in place when they are empty. A writer
  // closed by a data-folder change hands the entry to the log's writer in the new folder.
  util::Status Log(AILogEntry& entry);
  int64_t Count();
  util::Status Close();
  const std::string& FilePath() const { return file_path_; }

 private:
  friend util::Result<std::shared_ptr<AILogger>> createAILogger(FileStore&, const std::string&, const std::string&);
  friend void dropAILoggers();
  friend void DropAILogger(const FileStore&, const std::string&);
  AILogger() = default;

  util::Mutex mu_;
  util::UniqueFd fd_ GUARDED_BY(mu_);
  std::string file_path_;
  std::string count_path_;
  int64_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  FileStore* fs_ GUARDED_BY(mu_) = nullptr;
  std::string novel_id_;
};

// The log's path; empty for a novel id that is not a plain path component.
std::string GetAILogsPath(const FileStore& fs, const std::string& novel_id);
// The cached writer of the log, created on first use.
util::Result<std::shared_ptr<AILogger>> GetAILogger(FileStore& fs, const std::string& novel_id);
util::Result<std::shared_ptr<AILogger>> createAILogger(FileStore& fs, const std::string& novel_id,
                                                      const std::string& path);
// Closes and forgets every cached writer; the data-folder change calls it under the store's
// write lock, so that no writer keeps appending to a log of the old folder.
void dropAILoggers();
// Closes and forgets the cached writer of the novel's log, for the novel's deletion: an entry
// handed to that writer afterwards fails ("log writer is closed") and makes nothing.
void DropAILogger(const FileStore& fs, const std::string& novel_id);

util::Result<int64_t> CountAILogs(const FileStore& fs, const std::string& novel_id);
// Entries newest first: `offset` lines skipped from the end, then at most `limit` lines read.
util::Result<std::vector<AILogEntry>> ReadAILogsReverse(const FileStore& fs, const std::string& novel_id, int limit,
                                                        int64_t offset);
util::Result<AILogEntry> GetAILogByID(const FileStore& fs, const std::string& novel_id, const std::string& entry_id);

struct NovelWithAILogInfo {
  std::string id;
  std::string title;
  util::Time last_call_time;
  int64_t log_count = 0;
  int64_t file_size = 0;
};
// Novels with a non-empty log in the order of their folder names, then the global log
// ("__global__", titled "通用对话") when it has entries.
util::Result<std::vector<NovelWithAILogInfo>> ListNovelsWithAILogs(FileStore& fs);

inline constexpr const char* kGlobalLogID = "__global__";
inline constexpr const char* kGlobalLogTitle = "通用对话";

}  // namespace filestore
