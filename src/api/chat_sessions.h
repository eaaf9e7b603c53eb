#pragma once
// The assistant's chat sessions over HTTP: list, create, read, rename and delete sessions,
// delete messages, the context gauge of a stored session, and the chat turn as an event stream.
// Each route exists under a novel ("/api/novels/:id/chat-sessions") and for the general
// conversation ("/api/chat-sessions", novel id empty).
#include <cstdint>
#include <string>
#include <vector>

#include "http/context.h"
#include "util/error.h"
#include "util/json.h"

namespace api {

// One attachment as the front end sends it.
struct ChatAttachment {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Type;      // "type": "text" or "image"
  std::string MimeType;  // "mime_type"
  int64_t Size = 0;      // "size": the size the front end declares, in bytes
  std::string Content;   // "content"
};

// The body of a chat turn.
struct ChatAgentRequest {
  std::string Message;                      // "message": required, at most 4000 characters
  std::string ProviderID;                   // "provider_id"
  std::string Model;                        // "model"
  std::vector<ChatAttachment> Attachments;  // "attachments"
};
util::Result<ChatAgentRequest> ReadChatAgentRequest(const util::json::Value& v);

inline constexpr size_t kMaxChatMessageChars = 4000;
inline constexpr int64_t kMaxTextAttachmentBytes = 512000;
inline constexpr int64_t kMaxImageAttachmentBytes = 5242880;

// The shared handlers, each given the request and the novel id ("" for the general conversation).
void listChatSessionsHandler(http::Context& c, const std::string& novel_id);
void createChatSessionHandler(http::Context& c, const std::string& novel_id);
void getChatSessionHandler(http::Context& c, const std::string& novel_id);
void updateChatSessionHandler(http::Context& c, const std::string& novel_id);
void deleteChatSessionHandler(http::Context& c, const std::string& novel_id);
void deleteChatMessageHandler(http::Context& c, const std::string& novel_id);
void getContextUsageHandler(http::Context& c, const std::string& novel_id);
void handleChat(http::Context& c, const std::string& novel_id);

}  // namespace api
