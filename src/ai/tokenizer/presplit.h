#pragma once
// The pre-split of the byte-pair encodings: a text cut into the pieces that the
// encoding's pattern matches, before the bytes of each piece are merged.
//
// The patterns of cl100k_base, o200k_base and p50k_base are cut by hand-written
// scanners that give the pieces PCRE2 gives for the same pattern (the character
// classes are read from PCRE2 itself, so both see one Unicode table); any other
// pattern goes through PCRE2 with its JIT.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ai::tokenizer {

class PreSplit {
 public:
  ~PreSplit();
  PreSplit(const PreSplit&) = delete;
  PreSplit& operator=(const PreSplit&) = delete;

  // Compiles the pattern (UTF and Unicode properties on). `scanners` false keeps
  // PCRE2 for every pattern, the yardstick the scanners are tested against.
  static util::Result<std::unique_ptr<PreSplit>> Compile(std::string_view pattern, bool scanners = true);

  // True when a hand-written scanner cuts this pattern.
  bool Scanned() const { return kind_ != Kind::kRegex; }

  // Calls piece(begin, end) for each piece of s[0, n), which must be valid
  // UTF-8, with offsets from s. Text that nothing matches (never, with the
  // encodings' patterns) is a piece of its own, and an empty match takes one
  // character.
  template <class Piece>
  void Split(const uint8_t* s, size_t n, Piece&& piece) const {
    switch (kind_) {
      case Kind::kCl100k:
        for (size_t i = 0; i < n;) {
          size_t e = NextCl100k(s, n, i);
          piece(i, e);
          i = e;
        }
        return;
      case Kind::kO200k:
        for (size_t i = 0; i < n;) {
          size_t e = NextO200k(s, n, i);
          piece(i, e);
          i = e;
        }
        return;
      case Kind::kP50k:
        for (size_t i = 0; i < n;) {
          size_t e = NextP50k(s, n, i);
          piece(i, e);
          i = e;
        }
        return;
      case Kind::kRegex:
        break;
    }
    size_t off = 0;
    while (off < n) {
      size_t b, e;
      if (!Match(s, n, off, b, e)) {  // nothing more matches: the rest is one piece
        piece(off, n);
        return;
      }
      if (e <= off) {  // an empty match: take one character
        e = off + 1;
        while (e < n && (s[e] & 0xC0) == 0x80) ++e;
        b = off;
      }
      if (b > off) piece(off, b);
      piece(b, e);
      off = e;
    }
  }

 private:
  enum class Kind { kRegex, kCl100k, kO200k, kP50k };
  PreSplit() = default;
  bool Match(const uint8_t* s, size_t n, size_t off, size_t& b, size_t& e) const;
  static size_t NextCl100k(const uint8_t* s, size_t n, size_t i);
  static size_t NextO200k(const uint8_t* s, size_t n, size_t i);
  static size_t NextP50k(const uint8_t* s, size_t n, size_t i);

  Kind kind_ = Kind::kRegex;
  struct Regex;
  std::unique_ptr<Regex> regex_;
};

}  // namespace ai::tokenizer
