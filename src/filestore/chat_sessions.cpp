/*
 * Keeps chat sessions as JSON files and turns each change into a read, an edit in memory and a
 * whole-file write. Updates, appended messages and message deletions go through ChangeSession,
 * which holds the store's read lock and then the session's guard from the read to the write.
 * Creating and deleting a session take the same two locks in the same order; creating one for a
 * novel takes the novel's mutex before them. Listing and getting take no session guard and rely on
 * files being replaced whole. A malformed id yields an empty path, which readers and changers test
 * before touching the disk.
 */
#include "filestore/chat_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "filestore/novels.h"
#include "filestore/tokens.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/mutex.h"

namespace filestore {
namespace {

constexpr const char* kSessionsDir = "chat_sessions";

// Takes the data path as an argument so that callers already under the store lock can pass
// DataPathLocked(). An empty novel id is valid and means the general chat; a malformed one gives
// "", which callers must not use as a folder.
std::string SessionsPathIn(const std::string& data_path, const std::string& novel_id) {
  if (novel_id.empty()) return util::JoinPath({data_path, kSessionsDir});
  if (!FileStore::ValidID(novel_id)) return "";
  return util::JoinPath({FileStore::NovelPathIn(data_path, novel_id), kSessionsDir});
}

// The id is checked before it becomes a file name, so it cannot lead out of the folder. An empty
// folder is refused too, since joining it would give a path outside the store: with folder "d", id
// "s1" gives "d/s1.json".
std::string SessionFile(const std::string& dir, const std::string& session_id) {
  if (dir.empty() || !FileStore::ValidID(session_id)) return "";
  return util::JoinPath({dir, session_id + ".json"});
}

// Builds the error a failed open of a missing file would give, so that callers handle a malformed
// id and an absent session alike.
util::Error NoSuchSession(const std::string& path_or_id) {
  util::Error e = util::Error::Sys("open", path_or_id, ENOENT);
  return e;
}

// One mutex per session while anybody uses it: made by the first user, dropped by the last, so
// that requests naming sessions that do not exist leave nothing behind.
class SessionGuard {
 public:
  // The general chat has an empty novel id, so its session "s1" gets the key "/s1", apart from
  // "n1/s1" of a novel. The mutex is not recursive: a thread must not make a second guard for a
  // session it already holds.
  SessionGuard(const std::string& novel_id, const std::string& session_id) : key_(novel_id + "/" + session_id) {
    {
      util::MutexLock g(MapMu());
      auto& slot = Locks()[key_];
      if (!slot) slot = std::make_unique<Slot>();
      // The slot lives on the heap behind a unique_ptr, so this pointer stays good while other
      // sessions enter or leave the map.
      slot_ = slot.get();
      // Counted before the wait below, so the slot cannot be erased while this thread is still
      // queued on its mutex.
      ++slot_->users;
    }
    // Locked after MapMu is released; waiting with it held would stall users of unrelated
    // sessions, and the current holder could not finish its destructor.
    slot_->mu.lock();
  }
  ~SessionGuard() {
    // Unlocking comes first, while this user's count still keeps the slot alive. With two users,
    // the first to leave brings the count to 1 and the slot stays; the second brings it to 0 and
    // erases it, after which slot_ must not be touched.
    slot_->mu.unlock();
    util::MutexLock g(MapMu());
    if (--slot_->users == 0) Locks().erase(key_);
  }
  // A copy would unlock the mutex and lower the count a second time.
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  struct Slot {
    // The session mutexes stay plain, as the novel's do: they are held across calls.
    std::mutex mu;
    int users = 0;  // under MapMu()
  };
  static util::Mutex& MapMu() {
    static util::Mutex mu;
    return mu;
  }
  // Shared by the whole process; the returned map may be used only while MapMu is held.
  static std::map<std::string, std::unique_ptr<Slot>>& Locks() REQUIRES(MapMu()) {
    static std::map<std::string, std::unique_ptr<Slot>> locks;
    return locks;
  }
  std::string key_;
  Slot* slot_ = nullptr;
};

// Reads a session, lets `change` alter it and writes it back, all under the session's lock and
// the store's read lock (so that a data-folder change never copies a folder while a session in
// it is half changed, and a change that waited lands in the new folder).
util::Result<ChatSession> ChangeSession(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                                        const std::function<util::Status(ChatSession&)>& change) {
  // Taken before the path is worked out, so the data folder cannot change between building the
  // path and writing to it.
  util::ReaderLock store_lock(fs.Mutex());
  std::string path = SessionFile(SessionsPathIn(fs.DataPathLocked(), novel_id), session_id);
  if (path.empty()) return util::Fail(NoSuchSession(session_id + ".json"));
  SessionGuard g(novel_id, session_id);
  // Read inside the guard: if two appends read the same record first, the later write would drop
  // the earlier message.
  auto s = readChatSession(path);
  if (!s) return util::Fail(s.error());
  // Returning here skips the write, so a refused change leaves both the file and its updated_at
  // alone.
  if (auto st = change(*s); !st) return util::Fail(st.error());
  // Set after the change has run, so it overrides whatever time the callback left in the record.
  s->updated_at = util::Time::Now();
  if (auto st = writeChatSession(path, *s); !st) return util::Fail(st.error());
  return std::move(*s);
}

// Completes only what the caller left unset. A token count of 0 means "not counted yet" and is
// estimated from the content; a count of 12 is kept even if the estimate would differ.
void FillMessage(ChatMsg& m) {
  if (m.id.empty()) m.id = util::GenerateID();
  if (m.created_at.IsZero()) m.created_at = util::Time::Now();
  if (m.tokens == 0) m.tokens = estimateTokens(m.content);
}

}  // namespace

// ---- the record ----

int64_t ChatSession::EstimateTotalTokens() const {
  // Only the summary is estimated afresh. With a summary estimated at 50 and messages stored as 10
  // and 20 tokens, the total is 80.
  int64_t total = estimateTokens(context_summary);
  for (const auto& m : messages) total += m.tokens;
  return total;
}

std::vector<std::map<std::string, std::string>> ChatSession::ToChatMessages() const {
  std::vector<std::map<std::string, std::string>> out;
  // One place more than the messages, for the summary.
  out.reserve(messages.size() + 1);
  if (!context_summary.empty())
    out.push_back({{"role", "system"}, {"content", "以下是之前对话的摘要：\n" + context_summary}});
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

util::json::Ordered ToJson(const ChatMsg& m) {
  util::json::Ordered o = util::json::Ordered::object();
  o["id"] = m.id;
  o["role"] = m.role;
  o["content"] = m.content;
  o["tokens"] = m.tokens;
  o["created_at"] = m.created_at.FormatNano();
  return o;
}

util::json::Ordered ToJson(const ChatSession& s) {
  util::json::Ordered o = util::json::Ordered::object();
  o["id"] = s.id;
  o["novel_id"] = s.novel_id;
  o["title"] = s.title;
  util::json::Ordered msgs = util::json::Ordered::array();
  for (const auto& m : s.messages) msgs.push_back(ToJson(m));
  o["messages"] = std::move(msgs);
  // Optional texts are written only when set, so an emptied summary loses its key on the next
  // write.
  if (!s.context_summary.empty()) o["context_summary"] = s.context_summary;
  if (!s.provider_id.empty()) o["provider_id"] = s.provider_id;
  if (!s.model.empty()) o["model"] = s.model;
  o["created_at"] = s.created_at.FormatNano();
  o["updated_at"] = s.updated_at.FormatNano();
  return o;
}

util::Status FromJson(const util::json::Value& v, ChatMsg& out) {
  util::json::Reader r(v, "ChatMsg");
  r.Str("id", out.id)
      .Str("role", out.role)
      .Str("content", out.content)
      .Int("tokens", out.tokens)
      .Time("created_at", out.created_at);
  return r.status();
}

util::Status FromJson(const util::json::Value& v, ChatSession& out) {
  util::json::Reader r(v, "ChatSession");
  r.Str("id", out.id).Str("novel_id", out.novel_id).Str("title", out.title);
  r.List<ChatMsg>("messages", out.messages,
                  [](const util::json::Value& e, ChatMsg& m) { return FromJson(e, m); });
  r.Str("context_summary", out.context_summary)
      .Str("provider_id", out.provider_id)
      .Str("model", out.model)
      .Time("created_at", out.created_at)
      .Time("updated_at", out.updated_at);
  return r.status();
}

std::string EncodeChatSession(const ChatSession& s) { return util::json::DumpIndent(ToJson(s), "  "); }

// Never fails: what cannot be used is left unset. For {"title": "", "model": 5} the title is set
// to the empty text, which clears it on update, while the model stays unset and keeps its stored
// value.
ChatSessionChanges ChatSessionChangesFromJson(const util::json::Value& changes) {
  ChatSessionChanges c;
  if (!changes.is_object()) return c;
  auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = changes.find(key);
    if (it != changes.end() && it->is_string()) out = it->get<std::string>();
  };
  text("title", c.title);
  text("context_summary", c.context_summary);
  text("provider_id", c.provider_id);
  text("model", c.model);
  // An empty array counts as a given list and clears the conversation; a missing key leaves it
  // alone.
  if (auto it = changes.find("messages"); it != changes.end() && it->is_array()) {
    std::vector<ChatMsg> msgs;
    bool ok = true;
    for (const auto& e : *it) {
      ChatMsg m;
      // One unreadable message discards the whole list, since storing the rest would silently drop
      // part of the conversation.
      if (!e.is_object() || !FromJson(e, m)) {
        ok = false;
        break;
      }
      msgs.push_back(std::move(m));
    }
    if (ok) c.messages = std::move(msgs);
  }
  return c;
}

// ---- the file ----

util::Result<ChatSession> readChatSession(const std::string& path) {
  // A failed read is passed on as it is, so a missing file can still be told from a damaged one,
  // which gets the parse prefix.
  auto text = util::ReadFile(path);
  if (!text) return util::Fail(text.error());
  auto v = util::json::Parse(*text);
  if (!v) return util::Fail(v.error().Wrap("failed to parse chat session"));
  ChatSession s;
  if (auto st = FromJson(*v, s); !st) return util::Fail(st.error().Wrap("failed to parse chat session"));
  return s;
}

// Takes no lock itself; callers that change a session must hold its guard from before they read
// it.
util::Status writeChatSession(const std::string& path, const ChatSession& session) {
  return util::WriteFileAtomic(path, EncodeChatSession(session), 0644);
}

// ---- operations ----

std::string GetChatSessionsPath(const FileStore& fs, const std::string& novel_id) {
  return SessionsPathIn(fs.GetDataPath(), novel_id);
}

util::Result<std::vector<ChatSession>> ListChatSessions(const FileStore& fs, const std::string& novel_id) {
  std::vector<ChatSession> out;
  std::string dir = GetChatSessionsPath(fs, novel_id);
  if (dir.empty()) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // The folder is made with the first session, so its absence is an ordinary empty list; other
    // failures are reported.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return util::Fail(util::Error::Sys("open", dir, ec.value()));
  }
  std::vector<std::string> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return util::Fail(util::Error::Sys("readdir", dir, ec.value()));
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    // The size test needs at least one character before the ending: "a.json" has 6 and is kept,
    // ".json" has 5 and is skipped.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(it->path().string());
  }
  for (const auto& f : files) {
    // A file deleted since the scan fails to read here and is left out just like a damaged one.
    auto s = readChatSession(f);
    if (s) out.push_back(std::move(*s));
  }
  // Sessions with equal times keep the order in which the folder listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSession& a, const ChatSession& b) { return a.updated_at > b.updated_at; });
  return out;
}

util::Result<ChatSession> GetChatSession(const FileStore& fs, const std::string& novel_id,
                                         const std::string& session_id) {
  std::string path = SessionFile(GetChatSessionsPath(fs, novel_id), session_id);
  if (path.empty()) return util::Fail(NoSuchSession(session_id + ".json"));
  return readChatSession(path);
}

namespace {

// The caller must have checked the novel id, and for a novel must hold its mutex. The id and times
// are put into the caller's record before the write, so they remain there even if it fails.
util::Status CreateSessionFile(FileStore& fs, ChatSession& session) {
  util::ReaderLock store_lock(fs.Mutex());
  std::string dir = SessionsPathIn(fs.DataPathLocked(), session.novel_id);
  if (auto st = util::MakeDirs(dir, 0755); !st)
    return util::Fail(st.error().Wrap("failed to create chat sessions directory"));
  session.id = util::GenerateID();
  session.created_at = util::Time::Now();
  session.updated_at = session.created_at;
  SessionGuard g(session.novel_id, session.id);
  return writeChatSession(SessionFile(dir, session.id), session);
}

}  // namespace

util::Status CreateChatSession(FileStore& fs, ChatSession& session) {
  if (session.novel_id.empty()) return CreateSessionFile(fs, session);
  if (!FileStore::ValidID(session.novel_id))
    return util::Fail("failed to create chat sessions directory: invalid novel id: " + session.novel_id);
  // A novel's session is made under the novel's mutex once the novel is seen there: it never
  // brings back the folder of a novel deleted meanwhile, nor meets a deletion in progress.
  return fs.WithNovelLock(session.novel_id, [&]() -> util::Status {
    // Checked before the folder is made, because making it could recreate a deleted novel's
    // folder.
    if (auto there = NovelThereLocked(fs, session.novel_id); !there) return there;
    return CreateSessionFile(fs, session);
  });
}

util::Status UpdateChatSession(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                               const ChatSessionChanges& changes) {
  auto r = ChangeSession(fs, novel_id, session_id, [&](ChatSession& s) -> util::Status {
    if (changes.title) s.title = *changes.title;
    if (changes.context_summary) s.context_summary = *changes.context_summary;
    if (changes.provider_id) s.provider_id = *changes.provider_id;
    if (changes.model) s.model = *changes.model;
    // Taken as given: ids, times and token counts are not filled in here, unlike for an appended
    // message.
    if (changes.messages) s.messages = *changes.messages;
    return {};
  });
  if (!r) return util::Fail(r.error());
  return {};
}

util::Status DeleteChatSession(FileStore& fs, const std::string& novel_id, const std::string& session_id) {
  util::ReaderLock store_lock(fs.Mutex());
  std::string path = SessionFile(SessionsPathIn(fs.DataPathLocked(), novel_id), session_id);
  // Deleting is idempotent: a malformed id or a file already gone counts as success.
  if (path.empty()) return {};
  // Waits for a change in progress; a change queued behind this deletion then finds no file and
  // fails instead of bringing the session back.
  SessionGuard g(novel_id, session_id);
  if (auto st = util::RemoveFile(path); !st && !st.error().IsNotExist()) return st;
  return {};
}

util::Result<ChatSession> AppendChatMessageAndReturn(FileStore& fs, const std::string& novel_id,
                                                     const std::string& session_id, ChatMsg message) {
  return ChangeSession(fs, novel_id, session_id, [&](ChatSession& s) -> util::Status {
    // Done under the lock, so a time filled in here is taken after any wait for earlier changes.
    FillMessage(message);
    s.messages.push_back(std::move(message));
    return {};
  });
}

util::Status AppendChatMessage(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                               ChatMsg message) {
  auto r = AppendChatMessageAndReturn(fs, novel_id, session_id, std::move(message));
  if (!r) return util::Fail(r.error());
  return {};
}

// The callback runs with the store's read lock and the session's mutex held, so it must not call
// an operation that locks this same session.
util::Result<ChatSession> ChangeChatSession(FileStore& fs, const std::string& novel_id,
                                            const std::string& session_id,
                                            const std::function<util::Status(ChatSession&)>& change) {
  return ChangeSession(fs, novel_id, session_id, change);
}

util::Status DeleteChatMessage(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                               const std::string& message_id) {
  auto r = ChangeSession(fs, novel_id, session_id, [&](ChatSession& s) -> util::Status {
    auto it = std::find_if(s.messages.begin(), s.messages.end(),
                           [&](const ChatMsg& m) { return m.id == message_id; });
    // Failing inside the callback stops ChangeSession before the write, so an unknown id changes
    // nothing. If ids repeat, the first match decides where the conversation is cut.
    if (it == s.messages.end()) return util::Fail("message not found", util::ErrorKind::kNotFound);
    s.messages.erase(it, s.messages.end());
    return {};
  });
  if (!r) return util::Fail(r.error());
  return {};
}

}  // namespace filestore
