/*
 * Decodes, encodes, checks, trims, cuts and compares UTF-8 text without ever failing on malformed
 * input. Decode is the strict reader, and the functions that walk a text step by the size it
 * returns, so they agree on where characters start. An invalid byte comes back as kReplacement
 * with size 1, while a U+FFFD really present in the text has size 3; callers must test both fields
 * to tell them apart. PlainThreeBytes is a shortcut past Decode and may accept only what Decode
 * would accept.
 */
#include "util/utf8.h"

#include <unicode/uchar.h>

namespace util::utf8 {

Rune Decode(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size() - i;
  unsigned char c0 = p[i];
  if (c0 < 0x80) return {c0, 1};
  // Bytes 80..BF only continue a character, C0 and C1 could only begin overlong forms of ASCII,
  // and leads above F4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return {kReplacement, 1};
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // invalid rather than read past.
  auto cont = [&](size_t k) { return k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c0 < 0xE0) {
    if (!cont(1)) return {kReplacement, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[i + 1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 2) return {kReplacement, 1};
    unsigned char c1 = p[i + 1];
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // give a surrogate. E4 B8 AD passes and yields 0x4000 | 0xE00 | 0x2D = U+4E2D.
    if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F) || (c1 & 0xC0) != 0x80) return {kReplacement, 1};
    if (!cont(2)) return {kReplacement, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[i + 2] & 0x3F)), 3};
  }
  if (n < 2) return {kReplacement, 1};
  unsigned char c1 = p[i + 1];
  // F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F ends at U+10FFFF.
  if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 > 0x8F) || (c1 & 0xC0) != 0x80) return {kReplacement, 1};
  if (!cont(2) || !cont(3)) return {kReplacement, 1};
  return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                                (p[i + 3] & 0x3F)),
          4};
}

Rune DecodeLast(std::string_view s, size_t end) {
  size_t start = end - 1;
  // A character has at most four bytes, so the search for its lead byte goes back three at most.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = Decode(s.substr(0, end), start);
  // The decoded character must end exactly at end. For "A" followed by a stray 80, the search
  // lands on "A", whose size 1 falls short, so the last byte counts as invalid.
  if (start + r.size != end) return {kReplacement, 1};
  return r;
}

void Append(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so the output stays valid whatever is
  // passed in.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The length of a three-byte sequence at i whose lead byte accepts every continuation byte (most of
// the Han characters), else 0; the other leads go through Decode.
size_t PlainThreeBytes(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[i];
  // E0 and ED are left out because they restrict their second byte, which this test does not look
  // at.
  if (c0 < 0xE1 || c0 > 0xEF || c0 == 0xED || i + 3 > s.size()) return 0;
  return ((p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) ? 3 : 0;
}

}  // namespace

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (size_t three = PlainThreeBytes(s, i)) {
      i += three;
      continue;
    }
    Rune r = Decode(s, i);
    if (r.cp == kReplacement && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  // Each invalid byte grows from one byte to three, so the reserve is only a first guess and the
  // string may still grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.cp == kReplacement && r.size == 1) {
      Append(out, kReplacement);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

size_t Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else if (size_t three = PlainThreeBytes(s, i)) {
      i += three;
    } else {
      i += Decode(s, i).size;
    }
    ++n;
  }
  return n;
}

bool IsSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = Decode(s, start);
    if (r.cp == kReplacement && r.size == 1) break;
    if (!IsSpace(r.cp)) break;
    start += r.size;
  }
  size_t end = s.size();
  // Text that is all white space has start at its end already, so the loop is skipped and the
  // result is empty.
  while (end > start) {
    Rune r = DecodeLast(s, end);
    if (r.cp == kReplacement && r.size == 1) break;
    if (!IsSpace(r.cp)) break;
    end -= r.size;
  }
  return s.substr(start, end - start);
}

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = Decode(s, i).size;
    // With max_bytes 4 and two three-byte characters, the second would reach 6, so the cut falls
    // at 3.
    if (i + w > max_bytes) break;
    i += w;
  }
  return s.substr(0, i);
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_runes) {
    i += Decode(s, i).size;
    ++n;
  }
  return s.substr(0, i);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) {
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
      }
      ++i;
      ++j;
      continue;
    }
    // Either side may be ASCII here: "k" equals the Kelvin sign U+212A, which folds to it. Their
    // sizes are 1 and 3, hence the separate positions i and j.
    Rune ra = Decode(a, i), rb = Decode(b, j);
    if (ra.cp != rb.cp && u_foldCase(static_cast<UChar32>(ra.cp), U_FOLD_CASE_DEFAULT) !=
                              u_foldCase(static_cast<UChar32>(rb.cp), U_FOLD_CASE_DEFAULT))
      return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace util::utf8
