#pragma once
// One event of an agent loop, handed to the callback of a streaming endpoint
// (possibly from several tool tasks at once). The kinds are "content",
// "content_reset", "token_usage", "tool_call", "tool_result", "warning",
// "compressing", "compressed" and "context_usage".
#include <string>

#include "util/json.h"

namespace ai {

struct AgentStreamEvent {
  std::string Type;          // "type"
  std::string Content;       // "content", left out when empty
  util::json::Ordered Data;  // "data", left out when null (absent)
};

}  // namespace ai
