// The book import's text steps: decoding the uploaded bytes, finding title lines and cutting the
// text into pieces. The pieces hold the whole decoded text, each but the first begins with a title
// line, and a piece's title is never empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/import_decode.h"
#include "fuzz/fuzz_check.h"
#include "util/utf8.h"

namespace {

// The text as the split sees its lines: CR LF as LF, ending with a line feed.
std::string Normalised(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = api::decodeBytes(bytes);
  FUZZ_CHECK(util::utf8::Valid(text), "decoded text is not UTF-8");
  if (util::utf8::Valid(bytes)) FUZZ_CHECK(text == bytes, "valid UTF-8 was changed");

  auto pieces = api::splitByChapter(text);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    FUZZ_CHECK(!p.empty() && p.back() == '\n', "piece without its line feed");
    if (i > 0) {
      std::string_view first(p.data(), p.find('\n'));
      FUZZ_CHECK(api::isChapterTitle(first), "piece " + std::to_string(i) + " starts without a title");
    }
    joined += p;
  }
  FUZZ_CHECK(joined == Normalised(text), "the pieces do not hold the text");

  for (const auto& mode : {"chapter", "whole"}) {
    auto parts = api::importPieces(text, mode);
    // The pieces read in place are the same, as the import takes them (trimmed).
    std::vector<std::string> made;
    auto views = api::importPieceViews(text, mode, made);
    FUZZ_CHECK(views.size() == parts.size(), "pieces in place differ in number");
    for (size_t i = 0; i < views.size() && i < parts.size(); ++i) {
      FUZZ_CHECK(util::utf8::TrimSpace(views[i]) == util::utf8::TrimSpace(parts[i]),
                 "piece " + std::to_string(i) + " in place differs");
    }
    long long number = 0;
    for (const auto& p : parts) {
      std::string trimmed(util::utf8::TrimSpace(p));
      if (trimmed.empty()) continue;
      bool from_line = false;
      std::string title = api::pieceTitle(trimmed, ++number, &from_line);
      FUZZ_CHECK(!title.empty(), "empty title");
      FUZZ_CHECK(util::utf8::Valid(title), "title is not UTF-8");
      if (from_line) FUZZ_CHECK(title.size() < 50, title);
    }
  }
  return 0;
}
