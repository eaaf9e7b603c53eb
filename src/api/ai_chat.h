#pragma once
// The free chat stream.
#include <string>
#include <vector>

#include "ai/base/model.h"
#include "http/context.h"
#include "http/router.h"
#include "util/error.h"
#include "util/json.h"

namespace api {

// The body of POST /api/ai/chat.
struct ChatRequest {
  std::string ProviderID;                 // "provider_id"
  std::string Model;                      // "model"
  std::vector<ai::ModelMessage> Messages;  // "messages"
  ai::GenerationOptions Options;          // "options"
  std::string NovelID;                    // "novel_id"
};
util::Result<ChatRequest> ReadChatRequest(const util::json::Value& v);

void aiChat(http::Context& c);
// POST "/chat" on the login-required "/ai" group.
void RegisterAIChatRoutes(http::RouterGroup& ai_group);

}  // namespace api
