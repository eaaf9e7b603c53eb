#pragma once
// One event of an agent loop, handed to the callback of a streaming endpoint
// (possibly from several tool tasks at once). The kinds are "content",
// "content_reset", "token_usage", "tool_call", "tool_result", "warning",
// "compressing", "compressed" and "context_usage".
#include <cstdint>
#include <functional>
#include <string>

#include "util/json.h"

namespace ai {

struct AgentStreamEvent {
  std::string Type;          // "type"
  std::string Content;       // "content", left out when empty
  util::json::Ordered Data;  // "data", left out when null (absent)
};

// data: a JSON object or a text, or null for none. May be called from several tasks at once.
using AgentEventCallback =
    std::function<void(const std::string& type, const std::string& content, const util::json::Ordered& data)>;

struct TokenUsageEvent {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t PromptTokensCached = 0;
};
// prompt_tokens, completion_tokens, total_tokens, prompt_tokens_cached
util::json::Ordered ToJSON(const TokenUsageEvent&);

}  // namespace ai
