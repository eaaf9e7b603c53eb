/*
 * Packs text greedily: one chunk stays open and takes paragraphs until the next no longer fits.
 * Split drives the other methods: splitByParagraph feeds it, splitBySentence steps in when the
 * open chunk is still too short to close, and splitLongSentence when one sentence alone passes
 * maxSize. The length of the open chunk is kept beside its text, so the two must change together.
 */
#include "ai/vectorstore/chunker.h"

#include "util/utf8.h"

namespace ai::vectorstore {
namespace {

using util::utf8::Count;
using util::utf8::TrimSpace;

bool IsTerminator(char32_t c) {
  return c == U'!' || c == U'.' || c == U'?' || c == U'。' || c == U'！' || c == U'？';
}

}  // namespace

std::vector<std::string> Chunker::splitByParagraph(std::string_view text) const {
  std::vector<std::string> out;
  std::string current;
  auto close = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = TrimSpace(line);
    if (line.empty()) {
      close();
    } else {
      if (!current.empty()) current += '\n';
      current += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  close();
  return out;
}

std::vector<std::string> Chunker::splitBySentence(std::string_view text) const {
  std::vector<std::string> out;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    auto r = util::utf8::Decode(text, i);
    current.append(text.substr(i, r.size));
    i += r.size;
    if (!IsTerminator(r.cp)) continue;
    // One extra mark at most is taken, so "Wait..." gives "Wait.." and then "." alone.
    if (i < text.size()) {
      auto next = util::utf8::Decode(text, i);
      if (IsTerminator(next.cp)) {
        current.append(text.substr(i, next.size));
        i += next.size;
      }
    }
    out.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<std::string> Chunker::splitLongSentence(std::string_view text) const {
  std::vector<std::string> out;
  // At least 1, since a piece of no characters would never shorten the text and the loop would not
  // end.
  const size_t piece = targetSize > 0 ? static_cast<size_t>(targetSize) : 1;
  while (!text.empty()) {
    std::string_view head = util::utf8::CutRunes(text, piece);
    out.emplace_back(head);
    text.remove_prefix(head.size());
  }
  return out;
}

std::vector<std::string> Chunker::Split(std::string_view text) const {
  std::vector<std::string> chunks;
  text = TrimSpace(text);
  if (text.empty()) return chunks;
  const size_t min_size = static_cast<size_t>(minSize), max_size = static_cast<size_t>(maxSize);

  std::string open;
  size_t open_len = 0;
  auto close_open = [&] {
    chunks.push_back(std::move(open));
    open.clear();
    open_len = 0;
  };

  for (const std::string& raw : splitByParagraph(text)) {
    std::string_view para = TrimSpace(raw);
    if (para.empty()) continue;
    const size_t para_len = Count(para);
    // Only additions are measured: a paragraph that opens a chunk goes in whole, whatever its
    // length.
    if (open.empty()) {
      open = para;
      open_len = para_len;
      continue;
    }
    // The 1 counts the line feed: with maxSize 350, 200 + 1 + 149 fits and 200 + 1 + 150 does not.
    if (open_len + 1 + para_len <= max_size) {
      open += '\n';
      open += para;
      open_len += 1 + para_len;
      continue;
    }
    if (open_len >= min_size) {
      close_open();
      open = para;
      open_len = para_len;
      continue;
    }
    // Here the open chunk is under minSize, so it is filled up with sentences: 60 open and a
    // paragraph of 320 would make 381.
    for (const std::string& raw_sentence : splitBySentence(para)) {
      std::string_view sentence = TrimSpace(raw_sentence);
      if (sentence.empty()) continue;
      const size_t sentence_len = Count(sentence);
      const size_t candidate_len = open.empty() ? sentence_len : open_len + 1 + sentence_len;
      if (candidate_len <= max_size) {
        if (!open.empty()) open += ' ';
        open += sentence;
        open_len = candidate_len;
        continue;
      }
      if (!open.empty()) close_open();
      if (sentence_len > max_size) {
        std::vector<std::string> pieces = splitLongSentence(sentence);
        // With targetSize 250 a sentence of 600 gives 250, 250 and 100; the last stays open to
        // take what follows.
        for (size_t k = 0; k + 1 < pieces.size(); ++k) chunks.push_back(std::move(pieces[k]));
        open = std::move(pieces.back());
        open_len = Count(open);
      } else {
        open = sentence;
        open_len = sentence_len;
      }
    }
  }

  // A short rest joins the last chunk even past maxSize (340 + 1 + 40 = 381); with no chunk before
  // it, it is dropped.
  if (!open.empty()) {
    if (!chunks.empty() && open_len < min_size) {
      chunks.back() += '\n';
      chunks.back() += open;
    } else if (open_len >= min_size) {
      chunks.push_back(std::move(open));
    }
  }
  return chunks;
}

}  // namespace ai::vectorstore
