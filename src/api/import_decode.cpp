/*
 * Turns the bytes of an uploaded book into UTF-8 text and cuts that text into titled chapter
 * pieces. Decoding comes first, because the title test and the cuts work on UTF-8. The text is
 * then split either into strings of its own or, to spare copies, into views of the original; both
 * ways must cut at the same places. Trimming a piece and numbering it are left to the caller.
 */
#include "api/import_decode.h"

#include <errno.h>
#include <iconv.h>

#include "util/utf8.h"

namespace api {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Owns one GBK to UTF-8 converter and closes it on every way out. Copying is barred because two
// owners would close the same handle twice.
class Iconv {
 public:
  Iconv() : cd_(iconv_open("UTF-8", "GBK")) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string decodeBytes(std::string_view bytes) {
  if (util::utf8::Valid(bytes)) return std::string(bytes);
  Iconv cd;
  if (!cd.ok()) return util::utf8::ToValid(bytes);
  std::string out;
  // Most GBK characters take two bytes and become three in UTF-8, so half as much again usually
  // saves regrowth: 1000 bytes reserve 1516.
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  while (in_left > 0) {
    char* op = buf;
    size_t out_left = sizeof buf;
    size_t r = iconv(cd.get(), &in, &in_left, &op, &out_left);
    out.append(buf, static_cast<size_t>(op - buf));
    if (r != static_cast<size_t>(-1)) break;
    // The buffer is full, not the input wrong. Its contents are already appended and iconv has
    // moved the input pointer on, so the loop goes on from there.
    if (errno == E2BIG) continue;
    // EILSEQ (not GBK) or EINVAL (a sequence cut off at the end): one byte becomes U+FFFD.
    out.append(kReplacement);
    // Stepping over exactly one byte guarantees progress, so the loop ends, and lets a good
    // character right behind the bad byte still be read.
    ++in;
    --in_left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Whatever iconv let through must still be valid UTF-8.
  if (!util::utf8::Valid(out)) return util::utf8::ToValid(out);
  return out;
}

bool isChapterTitle(std::string_view line) {
  std::string_view t = util::utf8::TrimSpace(line);
  if (t.starts_with("第") && t.find("章") != std::string_view::npos) return true;
  return t.starts_with("Chapter") || t.starts_with("chapter");
}

std::vector<std::string> splitByChapter(std::string_view text) {
  std::vector<std::string> pieces;
  std::string buffer;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return is dropped only before a line feed; one at the very end of the text stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (isChapterTitle(line) && !buffer.empty()) {
      pieces.push_back(std::move(buffer));
      // A moved-from string has no promised content, so it is emptied before the next piece is
      // gathered.
      buffer.clear();
    }
    buffer.append(line);
    buffer.push_back('\n');
  }
  if (!buffer.empty()) pieces.push_back(std::move(buffer));
  return pieces;
}

std::vector<std::string> importPieces(std::string_view text, std::string_view split_mode) {
  if (split_mode == "chapter") return splitByChapter(text);
  return {std::string(text)};
}

std::vector<std::string_view> importPieceViews(std::string_view text, std::string_view split_mode,
                                               std::vector<std::string>& made) {
  made.clear();
  std::vector<std::string_view> views;
  if (split_mode != "chapter") {
    views.push_back(text);
    return views;
  }
  if (text.find("\r\n") != std::string_view::npos) {
    made = splitByChapter(text);
    // These views point into `made`, which the caller must keep unchanged while using them.
    views.assign(made.begin(), made.end());
    return views;
  }
  // The same cuts as splitByChapter's; a piece is its lines as they stand (only the last may lack
  // the line feed that splitByChapter gives it).
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // With "a\nChapter 1\nb" the title stands at 2 while start is 0, so "a\n" is cut off and the
    // rest, 2 to 13, becomes the last piece.
    if (pos > start && isChapterTitle(text.substr(pos, end - pos))) {
      views.push_back(text.substr(start, pos - start));
      start = pos;
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  if (pos > start) views.push_back(text.substr(start, pos - start));
  return views;
}

std::string pieceTitle(std::string_view trimmed_piece, long long number, bool* from_first_line) {
  std::string_view first = trimmed_piece.substr(0, trimmed_piece.find('\n'));
  first = util::utf8::TrimSpace(first);
  // The limit counts bytes, not characters: 16 Chinese characters (48 bytes) pass, 17 (51 bytes)
  // give way to the numbered title.
  bool ok = !first.empty() && first.size() < 50;
  if (from_first_line) *from_first_line = ok;
  if (ok) return std::string(first);
  return "第" + std::to_string(number) + "章";
}

}  // namespace api
