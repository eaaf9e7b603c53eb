#pragma once
// The system's own token estimate of a text: every Han character is one token;
// other characters form runs that white space, punctuation or a Han character
// end; within a run a Latin or Common-script character closes a token when it
// is the fourth since the last closed one, any other character when it is the
// second; a run's unfinished token counts one. White space and punctuation
// count nothing. One pass over the bytes, no allocation. The store's count of
// chat messages and the engine's tokenizer both use this one rule.
#include <cstdint>
#include <string_view>

namespace util {

int64_t EstimateTokens(std::string_view text);

}  // namespace util
