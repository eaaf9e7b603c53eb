#pragma once
// Cuts a chapter's text into the passages ("chunks") that the semantic index embeds one by one.
// Paragraphs are packed first; sentences only when a short passage cannot take the next
// paragraph; a sentence longer than the largest size is cut into fixed pieces. Every length is
// counted in code points, so Chinese and Latin text measure alike.
#include <string>
#include <string_view>
#include <vector>

namespace ai::vectorstore {

class Chunker {
 public:
  Chunker(int min_size = 100, int max_size = 350, int target_size = 250)
      : minSize(min_size), maxSize(max_size), targetSize(target_size) {}

  // The chunks of the text, in order; empty for a text of fewer than minSize characters.
  std::vector<std::string> Split(std::string_view text) const;

  // Lines trimmed; runs of non-empty lines joined by one line feed; blank lines separate.
  std::vector<std::string> splitByParagraph(std::string_view text) const;
  // Sentences end after "!", ".", "?", "。", "！" or "？" (a second mark in a row stays with the
  // sentence); not trimmed.
  std::vector<std::string> splitBySentence(std::string_view text) const;
  // Consecutive pieces of targetSize characters, the last one holding the rest.
  std::vector<std::string> splitLongSentence(std::string_view text) const;

  int minSize;
  int maxSize;
  int targetSize;
};

}  // namespace ai::vectorstore
