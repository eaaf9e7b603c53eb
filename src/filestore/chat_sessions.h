#pragma once
// Assistant conversations: one indented JSON file per session, in the novel's
// "chat_sessions" folder, or at the top of the data folder for the general
// chat (the empty novel id). Every change of a session runs under that
// session's own lock and is written through a temporary file renamed over the
// old one, so concurrent changes are never lost and a failed write leaves the
// old file whole.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store.h"
#include "util/error.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace filestore {

struct ChatMsg {
  std::string id;
  std::string role;
  std::string content;
  int64_t tokens = 0;
  util::Time created_at;
};

struct ChatSession {
  std::string id;
  std::string novel_id;
  std::string title;
  std::vector<ChatMsg> messages;
  std::string context_summary;  // left out when empty
  std::string provider_id;      // left out when empty
  std::string model;            // left out when empty
  util::Time created_at;
  util::Time updated_at;

  // estimateTokens of the summary plus the stored tokens of every message.
  int64_t EstimateTotalTokens() const;
  // The conversation as role/content maps, the summary first as a system message.
  std::vector<std::map<std::string, std::string>> ToChatMessages() const;
};

// JSON forms (keys in the record's order) and the bytes of a session file.
util::json::Ordered ToJson(const ChatMsg& m);
util::json::Ordered ToJson(const ChatSession& s);
util::Status FromJson(const util::json::Value& v, ChatMsg& out);
util::Status FromJson(const util::json::Value& v, ChatSession& out);
std::string EncodeChatSession(const ChatSession& s);

// The changes UpdateChatSession applies; unset ones leave their field alone.
struct ChatSessionChanges {
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> context_summary = std::nullopt;
  std::optional<std::string> provider_id = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::vector<ChatMsg>> messages = std::nullopt;  // replaces the whole list as given
};
// Picks the changes out of a decoded request map: keys whose value has another kind are ignored.
ChatSessionChanges ChatSessionChangesFromJson(const util::json::Value& changes);

// The sessions folder; empty for a novel id that is not a plain path component.
std::string GetChatSessionsPath(const FileStore& fs, const std::string& novel_id);
// Sessions newest change first; a folder that does not exist gives none, damaged files are left out.
util::Result<std::vector<ChatSession>> ListChatSessions(const FileStore& fs, const std::string& novel_id);
util::Result<ChatSession> GetChatSession(const FileStore& fs, const std::string& novel_id,
                                         const std::string& session_id);
// Gives the session a new id and its times, in the caller's record. A novel's session is made under
// the novel's mutex, and only while the novel is there (else "novel not found: %s").
util::Status CreateChatSession(FileStore& fs, ChatSession& session);
util::Status UpdateChatSession(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                               const ChatSessionChanges& changes);
util::Status DeleteChatSession(FileStore& fs, const std::string& novel_id, const std::string& session_id);
util::Status AppendChatMessage(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                               ChatMsg message);
util::Result<ChatSession> AppendChatMessageAndReturn(FileStore& fs, const std::string& novel_id,
                                                     const std::string& session_id, ChatMsg message);
// Reads the session, lets `change` alter the record and writes it back whole (with `updated_at`
// set to now), all under the session's lock, so that no other change of the session lands in
// between. A failing `change` leaves the file as it was and is returned.
util::Result<ChatSession> ChangeChatSession(FileStore& fs, const std::string& novel_id,
                                            const std::string& session_id,
                                            const std::function<util::Status(ChatSession&)>& change);
// Removes the message and every later one.
util::Status DeleteChatMessage(FileStore& fs, const std::string& novel_id, const std::string& session_id,
                               const std::string& message_id);

util::Result<ChatSession> readChatSession(const std::string& path);
util::Status writeChatSession(const std::string& path, const ChatSession& session);

}  // namespace filestore
