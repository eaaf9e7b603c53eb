#pragma once
// Turning an imported book into chapter pieces: decoding the uploaded bytes,
// recognising chapter-title lines and cutting the text at them.
#include <string>
#include <string_view>
#include <vector>

namespace api {

// Valid UTF-8 is taken as it is (a byte-order mark stays); anything else is
// decoded from GBK, each sequence that is not GBK becoming U+FFFD.
std::string decodeBytes(std::string_view bytes);

// A line that, trimmed, begins with "第" and holds "章", or begins with
// "Chapter" or "chapter".
bool isChapterTitle(std::string_view line);

// Cuts the text before every title line (except at its very start). Each piece
// ends with a line feed; CR LF line endings become line feeds. Lines of any
// length are read whole.
std::vector<std::string> splitByChapter(std::string_view text);

// The pieces of an import: split at title lines when the mode is "chapter",
// else the whole text as one piece (an empty text too, which is then skipped as blank).
std::vector<std::string> importPieces(std::string_view text, std::string_view split_mode);

// The pieces of importPieces where they stand in the text, as far as they are the text's own
// bytes (a text without CR LF line endings); otherwise the pieces are made in `made` and the
// views are of those.
std::vector<std::string_view> importPieceViews(std::string_view text, std::string_view split_mode,
                                               std::vector<std::string>& made);
// The title of a piece: its trimmed first line when that is 1 to 49 bytes
// long, else "第<number>章". `from_first_line` tells which.
std::string pieceTitle(std::string_view trimmed_piece, long long number, bool* from_first_line = nullptr);

}  // namespace api
