#include "util/token_estimate.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <cstdint>

#include "util/utf8.h"

namespace util {
namespace {

// What a character does to the count.
enum Class : uint8_t {
  kBreak = 0,  // white space or punctuation: ends a run
  kHan = 1,    // one token of its own, ends a run
  kWide = 2,   // Latin or Common script: a token per four
  kNarrow = 3  // any other script: a token per two
};

Class Classify(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0) return kBreak;
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(c, &err);
  if (U_FAILURE(err)) return kNarrow;
  if (script == USCRIPT_HAN) return kHan;
  if (script == USCRIPT_LATIN || script == USCRIPT_COMMON) return kWide;
  return kNarrow;
}

// The classes of the Basic Multilingual Plane, built once; the other planes ask ICU.
const std::array<uint8_t, 0x10000>& BMPClasses() {
  static const auto* table = [] {
    auto* t = new std::array<uint8_t, 0x10000>();
    for (UChar32 c = 0; c < 0x10000; ++c) (*t)[c] = static_cast<uint8_t>(Classify(c));
    return t;
  }();
  return *table;
}

}  // namespace

int64_t EstimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  const auto& bmp = BMPClasses();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  int64_t total = 0;
  int pending = 0;
  size_t i = 0, n = text.size();
  while (i < n) {
    char32_t cp;
    if (p[i] < 0x80) {
      cp = p[i];
      ++i;
    } else {
      util::utf8::Rune r = util::utf8::Decode(text, i);
      cp = r.cp;
      i += static_cast<size_t>(r.size);
    }
    uint8_t cls = cp < 0x10000 ? bmp[cp] : static_cast<uint8_t>(Classify(static_cast<UChar32>(cp)));
    switch (cls) {
      case kBreak:
        if (pending > 0) ++total;
        pending = 0;
        break;
      case kHan:
        if (pending > 0) ++total;
        pending = 0;
        ++total;
        break;
      case kWide:
        if (++pending >= 4) {
          ++total;
          pending = 0;
        }
        break;
      default:
        if (++pending >= 2) {
          ++total;
          pending = 0;
        }
        break;
    }
  }
  if (pending > 0) ++total;
  return total;
}

}  // namespace util
