/*
 * Appends AI call records as JSON lines to one log per novel, or to a global log when the novel id
 * is empty, and reads them back. GetAILogger hands out a cached writer per log path; its Log
 * encodes the entry, appends the line and then rewrites a ".count" file beside the log. Entries
 * are read from the log file itself, backwards for the newest or forwards for an id, while
 * counting asks a cached writer first. Locks are taken in the order store, cache, writer. A writer
 * closed by dropAILoggers passes later entries on to the current folder's writer.
 */
#include "filestore/ailog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <shared_mutex>

#include "filestore/novels.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/json.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace filestore {
namespace {

constexpr const char* kLogFileName = "ai_logs.jsonl";
constexpr size_t kReverseChunk = 4096;

// ---- the process-wide cache of writers, by log path ----
util::SharedMutex& CacheMu() {
  // Built on first use, so the lock and the map below exist whenever another static initialiser
  // asks for them.
  static util::SharedMutex mu;
  return mu;
}
// The shared lock is enough for a lookup; adding or erasing an entry needs CacheMu() held for
// writing.
std::map<std::string, std::shared_ptr<AILogger>>& Cache() REQUIRES_SHARED(CacheMu()) {
  static std::map<std::string, std::shared_ptr<AILogger>> cache;
  return cache;
}

// ---- encoding ----
util::Status AppendNumber(std::string& out, double d) {
  // JSON has no spelling for NaN or the infinities, so such a value fails the whole entry rather
  // than producing a line that cannot be parsed.
  if (std::isnan(d)) return util::Fail("json: unsupported value: NaN");
  if (std::isinf(d)) return util::Fail(std::string("json: unsupported value: ") + (d > 0 ? "+Inf" : "-Inf"));
  out += util::json::FormatDouble(d);
  return {};
}

// Writes the comma before every member but the first, so each object needs its own `first` flag,
// starting at true. The key is copied unescaped and must therefore be plain text without quotes or
// backslashes.
void Key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void StrField(std::string& out, bool& first, std::string_view key, std::string_view v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  Key(out, first, key);
  util::json::AppendQuoted(out, v);
}

// A zero is left out of the line, so a reader cannot tell "zero" from "not given".
void IntField(std::string& out, bool& first, std::string_view key, int64_t v) {
  if (v == 0) return;
  Key(out, first, key);
  out += std::to_string(v);
}

// NaN does not compare equal to 0, so it gets past this test and is refused by AppendNumber. The
// key is already in `out` by then, so on failure the caller has to discard the text.
util::Status NumField(std::string& out, bool& first, std::string_view key, double v) {
  if (v == 0) return {};
  Key(out, first, key);
  return AppendNumber(out, v);
}

// ---- reading ----
util::Status ReadMessage(const util::json::Value& v, AILogMessage& m) {
  util::json::Reader r(v, "AILogMessage");
  r.Str("role", m.role).Str("content", m.content);
  return r.status();
}

util::Status ReadOptions(const util::json::Value& v, AILogOptions& o) {
  util::json::Reader r(v, "AILogOptions");
  r.Num("temperature", o.temperature)
      .Num("top_p", o.top_p)
      .Int("max_tokens", o.max_tokens)
      .Num("presence_penalty", o.presence_penalty)
      .Num("frequency_penalty", o.frequency_penalty);
  return r.status();
}

util::Status ReadRequest(const util::json::Value& v, AILogRequest& req) {
  util::json::Reader r(v, "AILogRequest");
  if (r.HasValue("messages")) {
    // Gathered in a local list first, so that a bad element leaves req.messages as it was instead
    // of half filled.
    std::vector<AILogMessage> msgs;
    r.List<AILogMessage>("messages", msgs, ReadMessage);
    if (r.ok()) req.messages = std::move(msgs);
  }
  r.Obj("options", [&](const util::json::Value& o) { return ReadOptions(o, req.options); });
  return r.status();
}

util::Status ReadResponse(const util::json::Value& v, AILogResponse& resp) {
  util::json::Reader r(v, "AILogResponse");
  r.Str("content", resp.content)
      .Str("error", resp.error)
      .Bool("done", resp.done)
      .Int("prompt_tokens", resp.prompt_tokens)
      .Int("completion_tokens", resp.completion_tokens)
      .Int("total_tokens", resp.total_tokens)
      .Int("prompt_tokens_cached", resp.prompt_tokens_cached)
      .Int("completion_tokens_cached", resp.completion_tokens_cached)
      .Num("cache_hit_rate", resp.cache_hit_rate)
      .Str("cache_status", resp.cache_status)
      .Int("duration_ms", resp.duration_ms);
  return r.status();
}

util::Status ReadMetadata(const util::json::Value& v, AILogMetadata& md) {
  util::json::Reader r(v, "AILogMetadata");
  r.Str("asset_type", md.asset_type)
      .Int("chapter_num", md.chapter_num)
      .Str("source_type", md.source_type)
      .Int("iteration", md.iteration);
  return r.status();
}

// A count file's number: none when the file is missing, empty or not a decimal integer.
std::optional<int64_t> ReadCountFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text || text->empty()) return std::nullopt;
  std::string_view t = util::utf8::TrimSpace(*text);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must take up the whole trimmed text: "12\n" gives 12, while "12x", blanks alone or
  // a value beyond 64 bits give none, and the callers then fall back on counting lines.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

// The line feed is missing on purpose: CountLines handles it as the end of a line before asking
// here.
bool IsBlankByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The log's lines that hold something other than white space (a last piece without a line
// feed counts when it holds any byte). Lines of any length are counted.
util::Result<int64_t> CountLines(const std::string& path) {
  util::UniqueFd fd = util::UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return util::Fail(util::Error::Sys("open", path, errno).Wrap("failed to open log file"));
  // The two flags live outside the read loop, so a line that crosses a buffer boundary is still
  // counted once. For "a\n \n\nb" the count is 2: "a" has content, the next two lines are blank or
  // empty, and "b" counts as the unfinished last piece.
  int64_t lines = 0;
  bool content = false;  // the current line holds a non-blank byte
  bool any = false;      // the current line holds any byte
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the calls that build the error could change errno.
      int err = errno;
      return util::Fail(util::Error::Sys("read", path, err).Wrap("failed to read log file"));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buf[i]);
      if (c == '\n') {
        if (content) ++lines;
        content = any = false;
      } else {
        any = true;
        if (!IsBlankByte(c)) content = true;
      }
    }
  }
  if (any) ++lines;
  return lines;
}

// False for an empty path, which is what GetAILogsPath gives for an invalid id, so callers treat
// such an id like a log that does not exist. On failure neither output is touched.
bool RegularFileSize(const std::string& path, int64_t& size, util::Time* mtime = nullptr) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<int64_t>(st.st_size);
  if (mtime) {
    // The offset is looked up for the file's own second, not for now, so a time from the other
    // side of a clock change keeps its proper offset.
    int64_t s = static_cast<int64_t>(st.st_mtim.tv_sec);
    *mtime = util::Time::FromUnix(s, static_cast<int32_t>(st.st_mtim.tv_nsec), util::LocalOffsetAt(s));
  }
  return true;
}

// True when a JSON line can hold the id as a string value only as the id's own bytes or
// through a \u escape: printable ASCII that no writer needs to escape.
bool PlainID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '/' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

util::Result<std::string> EncodeAILogEntry(const AILogEntry& e) {
  std::string out;
  // Only a guess to spare reallocations; escaping can make the text longer, and the string then
  // simply grows.
  size_t approx = 256 + e.response.content.size() + e.response.error.size();
  if (e.request.messages)
    for (const auto& m : *e.request.messages) approx += m.content.size() + m.role.size() + 32;
  out.reserve(approx + approx / 8);
  bool first = true;
  out.push_back('{');
  StrField(out, first, "id", e.id, false);
  StrField(out, first, "novel_id", e.novel_id, true);
  StrField(out, first, "timestamp", e.timestamp.FormatNano(), false);
  StrField(out, first, "provider_id", e.provider_id, false);
  StrField(out, first, "model", e.model, false);

  Key(out, first, "request");
  out += "{\"messages\":";
  // An unset message list is written as null and an empty one as [], which keeps the two apart in
  // the log.
  if (!e.request.messages) {
    out += "null";
  } else {
    out.push_back('[');
    bool first_msg = true;
    for (const auto& m : *e.request.messages) {
      if (!first_msg) out.push_back(',');
      first_msg = false;
      out += "{\"role\":";
      util::json::AppendQuoted(out, m.role);
      out += ",\"content\":";
      util::json::AppendQuoted(out, m.content);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += ",\"options\":{";
  {
    // The options object starts its own comma state; reusing the outer flag would put a comma
    // before its first member.
    bool f = true;
    const auto& o = e.request.options;
    if (auto st = NumField(out, f, "temperature", o.temperature); !st) return util::Fail(st.error());
    if (auto st = NumField(out, f, "top_p", o.top_p); !st) return util::Fail(st.error());
    IntField(out, f, "max_tokens", o.max_tokens);
    if (auto st = NumField(out, f, "presence_penalty", o.presence_penalty); !st) return util::Fail(st.error());
    if (auto st = NumField(out, f, "frequency_penalty", o.frequency_penalty); !st) return util::Fail(st.error());
  }
  // Closes the options and then the request.
  out += "}}";

  Key(out, first, "response");
  out.push_back('{');
  {
    bool f = true;
    const auto& r = e.response;
    // The content is written even when empty, and so is "done" when false, whereas the members
    // with a zero or empty value around them are dropped.
    StrField(out, f, "content", r.content, false);
    StrField(out, f, "error", r.error, true);
    Key(out, f, "done");
    out += r.done ? "true" : "false";
    IntField(out, f, "prompt_tokens", r.prompt_tokens);
    IntField(out, f, "completion_tokens", r.completion_tokens);
    IntField(out, f, "total_tokens", r.total_tokens);
    IntField(out, f, "prompt_tokens_cached", r.prompt_tokens_cached);
    IntField(out, f, "completion_tokens_cached", r.completion_tokens_cached);
    if (auto st = NumField(out, f, "cache_hit_rate", r.cache_hit_rate); !st) return util::Fail(st.error());
    StrField(out, f, "cache_status", r.cache_status, true);
    IntField(out, f, "duration_ms", r.duration_ms);
  }
  out.push_back('}');

  Key(out, first, "metadata");
  out.push_back('{');
  {
    bool f = true;
    const auto& m = e.metadata;
    StrField(out, f, "asset_type", m.asset_type, true);
    IntField(out, f, "chapter_num", m.chapter_num);
    StrField(out, f, "source_type", m.source_type, true);
    IntField(out, f, "iteration", m.iteration);
  }
  // Closes the metadata and then the entry itself. The line feed is not part of the result; Log
  // adds it.
  out += "}}";
  return out;
}

util::Result<AILogEntry> DecodeAILogEntry(std::string_view line) {
  auto v = util::json::Parse(line);
  if (!v) return util::Fail(v.error());
  AILogEntry e;
  util::json::Reader r(*v, "AILogEntry");
  r.Str("id", e.id)
      .Str("novel_id", e.novel_id)
      .Time("timestamp", e.timestamp)
      .Str("provider_id", e.provider_id)
      .Str("model", e.model)
      .Obj("request", [&](const util::json::Value& o) { return ReadRequest(o, e.request); })
      .Obj("response", [&](const util::json::Value& o) { return ReadResponse(o, e.response); })
      .Obj("metadata", [&](const util::json::Value& o) { return ReadMetadata(o, e.metadata); });
  // The reader collects the outcome of the whole chain above, so one check here covers the nested
  // objects too. A line with a member of the wrong kind is refused as a whole.
  if (!r.ok()) return util::Fail(*r.error());
  return e;
}

// ---------------------------------------------------------------------------
// Writers

std::string GetAILogsPath(const FileStore& fs, const std::string& novel_id) {
  if (novel_id.empty()) return util::JoinPath({fs.GetDataPath(), kLogFileName});
  // The id becomes part of a path, so an invalid one gives "" and never reaches the file system.
  if (!FileStore::ValidID(novel_id)) return "";
  return util::JoinPath({fs.GetNovelPath(novel_id), kLogFileName});
}

AILogger::~AILogger() = default;

util::Result<std::shared_ptr<AILogger>> createAILogger(FileStore& fs, const std::string& novel_id,
                                                      const std::string& path) {
  // Expects the caller to hold the store's lock and the cache's write lock, as GetAILogger does,
  // so that two writers are not made for one path.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = util::MakeDirs(dir, 0755); !st) return util::Fail(st.error().Wrap("failed to create log directory"));
  // O_APPEND puts each write at the current end of the file, and O_CREAT makes the log on first
  // use.
  auto fd = util::UniqueFd::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (!fd.Valid()) return util::Fail(util::Error::Sys("open", path, errno).Wrap("failed to open log file"));
  std::shared_ptr<AILogger> w(new AILogger());
  util::MutexLock g(w->mu_);  // nobody else has the writer yet
  w->fd_ = std::move(fd);
  w->file_path_ = path;
  w->count_path_ = path + ".count";
  // A plain pointer that Log follows after the writer has been closed, so the store must outlive
  // its writers unless fs_ has been cleared.
  w->fs_ = &fs;
  w->novel_id_ = novel_id;
  // The count file wins over the log when it holds a number, which spares reading a long log
  // through. If neither can be read, the count keeps its initial value.
  if (auto n = ReadCountFile(w->count_path_)) {
    w->count_ = *n;
  } else if (auto lines = CountLines(path)) {
    // No usable count file: the count starts from the entries the log already holds.
    w->count_ = *lines;
  }
  return w;
}

util::Result<std::shared_ptr<AILogger>> GetAILogger(FileStore& fs, const std::string& novel_id) {
  if (!novel_id.empty() && !FileStore::ValidID(novel_id)) return util::Fail("invalid novel id: " + novel_id);
  // Lock order: the store's lock, then the cache's, then a writer's. Holding the store's read
  // lock while the writer is made keeps a data-folder change from slipping in between.
  util::ReaderLock store_lock(fs.Mutex());
  // Read directly rather than through GetAILogsPath, since the store's lock is already held here.
  const std::string& data = fs.DataPathLocked();
  std::string path = novel_id.empty() ? util::JoinPath({data, kLogFileName})
                                      : util::JoinPath({FileStore::NovelPathIn(data, novel_id), kLogFileName});
  {
    // The common case, a writer that exists already, needs only the shared lock, so callers for
    // different logs do not hold each other up.
    util::ReaderLock g(CacheMu());
    auto it = Cache().find(path);
    if (it != Cache().end()) return it->second;
  }
  util::WriterLock g(CacheMu());
  // Looked up again, because another thread may have added the writer between the release of the
  // shared lock and the grant of this one.
  auto it = Cache().find(path);
  if (it != Cache().end()) return it->second;
  auto w = createAILogger(fs, novel_id, path);
  if (!w) return util::Fail(w.error());
  Cache().emplace(path, *w);
  return *w;
}

// Closes and forgets every cached writer. Callers may still hold one of them; fs_ is left set, so
// their next Log finds the writer closed and moves over to a new one. Taking each writer's lock
// waits for a running write to finish before its descriptor goes.
void dropAILoggers() {
  util::WriterLock g(CacheMu());
  for (auto& [path, w] : Cache()) {
    util::MutexLock wg(w->mu_);
    w->fd_.Reset();
    w->closed_ = true;
  }
  Cache().clear();
}

void DropAILogger(const FileStore& fs, const std::string& novel_id) {
  if (!FileStore::ValidID(novel_id)) return;
  const std::string path = GetAILogsPath(fs, novel_id);
  std::shared_ptr<AILogger> w;
  {
    util::WriterLock g(CacheMu());
    auto it = Cache().find(path);
    if (it == Cache().end()) return;
    // Keeps the writer alive past the erase, so that it can be closed after the cache lock is
    // released and a slow write in it does not block the other logs.
    w = std::move(it->second);
    Cache().erase(it);
  }
  util::MutexLock wg(w->mu_);
  w->fd_.Reset();
  w->closed_ = true;
  w->fs_ = nullptr;  // not handed on to a writer made anew
}

// Appends one entry. An empty id and a zero timestamp are filled in on the caller's object, so the
// caller can read them afterwards. The writer's lock is held from encoding to count file, which
// keeps the lines of several threads whole and the count in step.
util::Status AILogger::Log(AILogEntry& entry) {
  util::UniqueLock g(mu_);
  if (closed_) {
    FileStore* fs = fs_;
    // Released before GetAILogger, which takes the store's and the cache's locks; asking for those
    // with a writer's lock held would reverse the lock order and could deadlock. fs_ is copied
    // first because it may change once the lock is gone.
    g.unlock();
    if (!fs) return util::Fail("failed to write log entry: log writer is closed");
    // The data folder changed: the log of the current folder takes the entry.
    auto w = GetAILogger(*fs, novel_id_);
    if (!w) return util::Fail(w.error());
    // Without this test, a closed writer still in the cache would call itself again without end.
    if (w->get() == this) return util::Fail("failed to write log entry: log writer is closed");
    return (*w)->Log(entry);
  }
  if (entry.id.empty()) entry.id = util::GenerateID();
  if (entry.timestamp.IsZero()) entry.timestamp = util::Time::Now();
  auto json = EncodeAILogEntry(entry);
  if (!json) return util::Fail(json.error().Wrap("failed to marshal log entry"));
  std::string line = std::move(*json);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // write may accept only part of the line, so the rest is sent until nothing is left; an
  // interrupted call is repeated.
  while (left > 0) {
    ssize_t n = ::write(fd_.Get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("write", file_path_, errno).Wrap("failed to write log entry"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ++count_;
  // Written after the line, so a failure reported here concerns the count file alone: the entry is
  // already in the log and in count_.
  return util::WriteFileAtomic(count_path_, std::to_string(count_), 0644);
}

int64_t AILogger::Count() {
  util::MutexLock g(mu_);
  return count_;
}

// Clearing fs_ makes the closing final: a later Log fails instead of moving on to another writer.
util::Status AILogger::Close() {
  util::MutexLock g(mu_);
  closed_ = true;
  fs_ = nullptr;
  if (int err = fd_.Close(); err != 0) return util::Fail(util::Error::Sys("close", file_path_, err));
  return {};
}

// ---------------------------------------------------------------------------
// Readers

util::Result<int64_t> CountAILogs(const FileStore& fs, const std::string& novel_id) {
  std::string path = GetAILogsPath(fs, novel_id);
  if (path.empty()) return int64_t{0};
  std::shared_ptr<AILogger> w;
  {
    util::ReaderLock g(CacheMu());
    auto it = Cache().find(path);
    if (it != Cache().end()) w = it->second;
  }
  // The cache lock is already released, so waiting for a busy writer here does not stop others
  // from using the cache. Its count is preferred since it is at least as new as the file that Log
  // writes from it.
  if (w) return w->Count();
  if (auto n = ReadCountFile(path + ".count")) return *n;
  int64_t size = 0;
  // No log yet means a count of zero, not an error.
  if (!RegularFileSize(path, size)) return int64_t{0};
  return CountLines(path);
}

// Gives up to `limit` entries, newest first, after passing over the `offset` newest lines. For
// lines a, b, c, d with offset 1 and limit 2, d is skipped and the result is c, b. The file is
// read backwards in blocks, so the cost depends on how far back the wanted lines lie, not on the
// size of the log.
util::Result<std::vector<AILogEntry>> ReadAILogsReverse(const FileStore& fs, const std::string& novel_id, int limit,
                                                        int64_t offset) {
  std::vector<AILogEntry> out;
  std::string path = GetAILogsPath(fs, novel_id);
  int64_t ignored = 0;
  if (limit <= 0 || !RegularFileSize(path, ignored)) return out;
  util::UniqueFd fd = util::UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return util::Fail(util::Error::Sys("open", path, errno).Wrap("failed to open log file"));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    int err = errno;
    return util::Fail(util::Error::Sys("stat", path, err).Wrap("failed to stat log file"));
  }
  // The end is fixed once, so entries appended during the read are not seen and cannot shift the
  // positions.
  int64_t pos = static_cast<int64_t>(st.st_size);
  const size_t want = static_cast<size_t>(limit);
  const int64_t skip = std::max<int64_t>(offset, 0);

  std::vector<std::string> lines;  // collected lines, newest first
  int64_t skipped = 0;
  // The line being gathered: its pieces from the end backwards, and its length.
  std::vector<std::string> pieces;
  size_t cur_len = 0;
  auto add_piece = [&](const char* b, size_t n) {
    if (n == 0) return;
    // A line that will be skipped is only measured, not copied. `skipped` changes in end_line
    // alone, so the pieces of one line are all kept or all dropped.
    if (skipped >= skip) pieces.emplace_back(b, n);
    cur_len += n;
  };
  auto end_line = [&] {
    // Nothing between two line feeds, or after the last one, is no line and uses up neither offset
    // nor limit.
    if (cur_len == 0) return;
    if (skipped < skip) {
      ++skipped;
    } else {
      std::string line;
      line.reserve(cur_len);
      // The pieces were gathered from the end of the line to its start, so joining them in reverse
      // restores the text.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
      lines.push_back(std::move(line));
    }
    pieces.clear();
    cur_len = 0;
  };

  char buf[kReverseChunk];
  while (pos > 0 && lines.size() < want) {
    size_t n = static_cast<size_t>(std::min<int64_t>(pos, kReverseChunk));
    // The blocks go from the end towards the start: a 10000-byte file is read at 5904, then 1808,
    // then 0 with the remaining 1808 bytes.
    pos -= static_cast<int64_t>(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd.Get(), buf + got, n - got, pos + static_cast<int64_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        return util::Fail(util::Error::Sys("read", path, err).Wrap("failed to read log file"));
      }
      if (r == 0) break;  // the file shrank: take what there is
      got += static_cast<size_t>(r);
    }
    size_t end = got;
    // The test lowers i after comparing it, so the loop covers got-1 down to 0 without the
    // unsigned index wrapping inside the body.
    for (size_t i = got; i-- > 0;) {
      if (buf[i] != '\n') continue;
      add_piece(buf + i + 1, end - i - 1);
      end_line();
      end = i;
      if (lines.size() >= want) break;
    }
    if (lines.size() >= want) break;
    // What stands before the block's first line feed is the tail of a line that begins in an
    // earlier block, so it is kept open. At position 0 there is no earlier block and the line is
    // complete.
    add_piece(buf, end);
    if (pos == 0) end_line();
  }

  for (const auto& line : lines) {
    std::string_view t = util::utf8::TrimSpace(line);
    // Blank lines and lines that do not decode are dropped after the limit was applied, so the
    // result can be shorter than `limit` although older entries exist.
    if (t.empty()) continue;
    auto e = DecodeAILogEntry(t);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// Scans from the oldest entry on and stops at the first match, so with a repeated id the oldest
// one is returned. A missing log and a missing entry both fail as kNotFound, read errors do not.
util::Result<AILogEntry> GetAILogByID(const FileStore& fs, const std::string& novel_id, const std::string& entry_id) {
  std::string path = GetAILogsPath(fs, novel_id);
  int64_t ignored = 0;
  if (!RegularFileSize(path, ignored)) return util::Fail("log file not found", util::ErrorKind::kNotFound);
  util::UniqueFd fd = util::UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) return util::Fail(util::Error::Sys("open", path, errno).Wrap("failed to open log file"));
  const bool plain = PlainID(entry_id);

  std::optional<AILogEntry> found;
  auto check = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    // A line that neither holds the id's bytes nor uses \u escapes cannot hold the id.
    if (plain && line.find(entry_id) == std::string_view::npos && line.find("\\u") == std::string_view::npos)
      return;
    // The text search only rules lines out: the id's bytes may stand in a message, so the decoded
    // id decides. Lines that do not decode are passed over.
    auto e = DecodeAILogEntry(line);
    if (e && e->id == entry_id) found = std::move(*e);
  };

  std::string carry;  // the start of a line that continues in the next block
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return util::Fail(util::Error::Sys("read", path, err).Wrap("failed to scan log file"));
    }
    if (n == 0) break;
    std::string_view block(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // Each turn handles one complete line of the block. The piece after the last line feed goes
    // into `carry`, and the next block's first piece is added to it before the check, so a line
    // may span several blocks.
    while (!found) {
      size_t nl = block.find('\n', start);
      if (nl == std::string_view::npos) {
        carry.append(block.substr(start));
        break;
      }
      if (carry.empty()) {
        check(block.substr(start, nl - start));
      } else {
        carry.append(block.substr(start, nl - start));
        check(carry);
        carry.clear();
      }
      start = nl + 1;
    }
    if (found) break;
  }
  // The last line may lack its line feed and is then still waiting in `carry`.
  if (!found && !carry.empty()) check(carry);
  if (!found) return util::Fail("log entry not found", util::ErrorKind::kNotFound);
  return std::move(*found);
}

// Lists the novels whose log holds something, in the order of the directory listing, with the
// global log as the last row when it is not empty.
util::Result<std::vector<NovelWithAILogInfo>> ListNovelsWithAILogs(FileStore& fs) {
  std::vector<NovelWithAILogInfo> rows;
  std::string novels_dir = fs.GetNovelsPath();
  auto entries = ReadDirSorted(novels_dir);
  if (!entries) return util::Fail(entries.error().Wrap("failed to read novels directory"));
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (e.is_dir) names.push_back(e.name);

  auto add_row = [&](const std::string& novel_id, std::string id, std::string title) {
    // The path comes from novel_id, the folder's name or "" for the global log, while the `id`
    // shown in the row is passed separately.
    std::string path = GetAILogsPath(fs, novel_id);
    int64_t size = 0;
    util::Time mtime;
    if (!RegularFileSize(path, size, &mtime) || size == 0) return false;
    NovelWithAILogInfo row;
    row.id = std::move(id);
    row.title = std::move(title);
    row.last_call_time = mtime;
    auto count = CountAILogs(fs, novel_id);
    // A count that cannot be had shows as 0; the row stays, since the log does exist.
    row.log_count = count ? *count : 0;
    row.file_size = size;
    rows.push_back(std::move(row));
    return true;
  };

  for (const auto& name : names) {
    if (!FileStore::ValidID(name)) continue;
    int64_t size = 0;
    // Checked before GetNovel so that novels without a log are not loaded for nothing. A novel
    // that cannot be loaded gets no row, even if it has a log.
    if (!RegularFileSize(GetAILogsPath(fs, name), size) || size == 0) continue;
    auto novel = GetNovel(fs, name);
    if (!novel) continue;
    add_row(name, novel->id, novel->title);
  }
  add_row("", kGlobalLogID, kGlobalLogTitle);
  return rows;
}

}  // namespace filestore
