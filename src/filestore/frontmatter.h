#pragma once
// Markdown record files: a YAML front-matter block between "---" lines,
// followed by a free text body; and the typed accessors through which every
// record reader and writer turns a record into a FrontMatter and back.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace filestore {

// The text-keyed map of YAML values at the head of a record file. The values
// are null, text, whole number, real number, boolean, list and text-keyed map;
// the map keeps its keys sorted.
using FrontMatter = util::json::Value;

struct QuestProgress {
  std::string quest_id;
  std::string progress;
  bool operator==(const QuestProgress&) const = default;
};

// The JSON form of a quest-progress list: [{"quest_id":...,"progress":...}], [] when empty.
util::json::Ordered QuestProgressToJSON(const std::vector<QuestProgress>& list);

struct ParsedMarkdown {
  FrontMatter front_matter = FrontMatter::object();
  std::string body;
};

// Reads the whole file and splits it. A read failure (a missing file too) is returned as it is.
util::Result<ParsedMarkdown> ParseMarkdownFile(const std::string& path);
// The same of a file text already read; the body keeps the text's memory.
util::Result<ParsedMarkdown> ParseMarkdownText(std::string text);
// Splits a file text into front matter and body; "failed to parse frontmatter: %w" when the
// YAML block cannot be read.
util::Result<ParsedMarkdown> ParseMarkdownContent(std::string_view text);
// The YAML text of a front matter (without the "---" lines), ending with a line feed.
util::Result<std::string> EncodeFrontMatter(const FrontMatter& fm);
// The whole file text: "---\n", the YAML, "---\n", the body (with a final line feed added when missing).
util::Result<std::string> BuildMarkdown(const FrontMatter& fm, std::string_view body);
// Builds the file text and writes it whole (temporary file and rename), mode 0644. The folder must exist.
// With `left`, the status the write left; with `ctx`, what the write hands on (util::WriteFileAtomic).
util::Status WriteMarkdownFile(const std::string& path, const FrontMatter& fm, std::string_view body,
                               struct stat* left = nullptr, const util::WriteContext& ctx = {});
// Builds the file text and starts its write (util::PendingWrite), mode 0644.
util::Result<util::PendingWrite> StartMarkdownFile(const std::string& path, const FrontMatter& fm,
                                                   std::string_view body);

// Typed reading; none fails.
std::string GetString(const FrontMatter& fm, std::string_view key);
int64_t GetInt(const FrontMatter& fm, std::string_view key);
bool GetBool(const FrontMatter& fm, std::string_view key);
bool GetBoolWithDefault(const FrontMatter& fm, std::string_view key, bool def);
std::vector<std::string> GetStringSlice(const FrontMatter& fm, std::string_view key);
util::Time GetTime(const FrontMatter& fm, std::string_view key);
std::vector<QuestProgress> GetQuestProgressSlice(const FrontMatter& fm, std::string_view key);

// Typed writing: empty texts, zero numbers, empty lists and zero times are left out; booleans are
// always written.
void SetString(FrontMatter& fm, std::string_view key, std::string_view value);
void SetInt(FrontMatter& fm, std::string_view key, int64_t value);
void SetBool(FrontMatter& fm, std::string_view key, bool value);
void SetStringSlice(FrontMatter& fm, std::string_view key, const std::vector<std::string>& value);
void SetTime(FrontMatter& fm, std::string_view key, const util::Time& value);
void SetQuestProgressSlice(FrontMatter& fm, std::string_view key, const std::vector<QuestProgress>& value);

// Helpers of the whole store.
std::string GenerateID();
bool FileExists(const std::string& path);
util::Status EnsureDir(const std::string& path);

}  // namespace filestore
