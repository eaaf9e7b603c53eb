/*
 * Writes the token counts of one event as a JSON object; a count of zero is written too.
 */
#include "ai/base/agent_event.h"

namespace ai {

util::json::Ordered ToJSON(const TokenUsageEvent& e) {
  util::json::Ordered o = util::json::Ordered::object();
  o["prompt_tokens"] = e.PromptTokens;
  o["completion_tokens"] = e.CompletionTokens;
  o["total_tokens"] = e.TotalTokens;
  o["prompt_tokens_cached"] = e.PromptTokensCached;
  return o;
}

}  // namespace ai
