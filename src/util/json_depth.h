#pragma once
// The nesting bound of the JSON reader. Every copy, comparison and writer of a JSON value
// recurses, so `Parse` and `ParseOrdered` refuse, as a syntax error, a text nested deeper than
// kMaxDepth: far beyond any real body, answer or file, and shallow enough that all of them stay
// well within the stack.
#include <string_view>

namespace util::json {

inline constexpr int kMaxDepth = 512;

// True when the text nests arrays and objects deeper than kMaxDepth (brackets inside strings do
// not count).
bool TooDeep(std::string_view text);

}  // namespace util::json
