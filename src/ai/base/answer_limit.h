#pragma once
// The most one model answer may hold, its text, reasoning and tool arguments together: hundreds of
// chapters. The chat client cuts a longer answer there and ends its call with kAnswerTooLarge; the
// call log keeps no more of one call either.
#include <cstddef>

namespace ai {

inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;
inline constexpr const char* kAnswerTooLarge = "model answer larger than 8 MB: cut there";

}  // namespace ai
