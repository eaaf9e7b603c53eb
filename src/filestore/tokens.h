#pragma once
// The system's own token estimate of a text (see util/token_estimate.h): every
// Han character is one token; other characters form runs that white space,
// punctuation or a Han character end; within a run a Latin or Common-script
// character closes a token when it is the fourth since the last closed one, any
// other character when it is the second; a run's unfinished token counts one.
// White space and punctuation count nothing.
#include <cstdint>
#include <string_view>

#include "util/token_estimate.h"

namespace filestore {

inline int64_t estimateTokens(std::string_view text) { return util::EstimateTokens(text); }

}  // namespace filestore
