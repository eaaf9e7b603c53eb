#pragma once
// UTF-8 helpers. Invalid bytes are handled the way the rest of the system
// expects: each invalid byte decodes as U+FFFD of width one.
#include <cstdint>
#include <string>
#include <string_view>

namespace util::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;  // the code point, U+FFFD for an invalid byte
  int size;     // bytes taken, 1 for an invalid byte
};

// Decodes the character at byte position i (i < s.size()).
Rune Decode(std::string_view s, size_t i);
// Decodes the character that ends at byte position end (end > 0).
Rune DecodeLast(std::string_view s, size_t end);
void Append(std::string& out, char32_t cp);

bool Valid(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);
// Number of code points, each invalid byte counting one.
size_t Count(std::string_view s);

// Unicode White_Space property (includes U+0085, U+00A0, U+3000).
bool IsSpace(char32_t cp);
// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The longest prefix of at most max_bytes bytes that does not split a character.
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The first max_runes code points.
std::string_view CutRunes(std::string_view s, size_t max_runes);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
// Case-insensitive comparison with Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace util::utf8
