#pragma once
// Reading the model answers of the chapter-asset pipeline and building the
// texts and records it writes: the chapter analysis (JSON), the marked
// sections of the character and quest records, the lenient profile JSON of a
// new asset, the existing-assets overview, the chapter's links and a quest's
// related chapters. No model call and no store access here.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "util/error.h"

namespace ai {

struct AssetAnalysisQuest {
  std::string Name;
  std::string Progress;
};

// The analysis answer.
struct ChapterAssetAnalysis {
  std::vector<std::string> ChangedCharacters;
  std::vector<std::string> Factions;
  std::vector<std::string> Locations;
  std::vector<std::string> Items;
  std::vector<AssetAnalysisQuest> RelatedQuests;
};

// Trims white space at both ends, removes `lead` when the text starts with it, then "```" at
// the end, "```" at the start, "```" at the end once more when `second_trailing`, and trims
// again. Each removal happens at most once and only for an exact match.
std::string CleanFencedAnswer(std::string_view text, std::string_view lead, bool second_trailing = true);

// Reads a cleaned analysis answer: one JSON object, keys without regard to letter case, other
// keys ignored, a missing key or null giving an empty list, a value of the wrong kind failing.
// Every name is trimmed of white space; a name left empty is dropped.
util::Result<ChapterAssetAnalysis> ParseChapterAssetAnalysis(std::string_view cleaned);

// The text between the first `start` and the first `end` after it, trimmed of white space,
// then of "=" and line feeds at both ends, then of white space again; empty without either.
std::string extractSection(std::string_view text, std::string_view start, std::string_view end);

// The three sections of a record answer.
struct RecordSections {
  std::string status;
  std::string summary;
  std::string detail;
};
// A character answer: status between CURRENT_STATUS_START/END, detail between
// HISTORY_DETAIL_START/END, summary between the two blocks (after "【本章摘要】" when it is
// there, else the whole text between them).
RecordSections ParseCharacterRecord(std::string_view cleaned);
// A quest answer: detail between HISTORICAL_DETAIL_START/END; the summary is only what follows
// "【本章摘要】" between the two blocks, empty without that marker.
RecordSections ParseQuestRecord(std::string_view cleaned);

// A lenient profile answer: one JSON object whose every value reads as text: null gives "",
// a string its text, a number its literal, a list its elements joined by "、"; an object or a
// boolean fails the whole answer ("cannot unmarshal %s into FlexValue"). A repeated key keeps
// its last value; keys match exactly.
util::Result<std::map<std::string, std::string>> ParseFlexObject(std::string_view cleaned);
// One value's text under the rules above (the raw JSON text of the value).
util::Result<std::string> UnmarshalFlexValue(std::string_view raw);
// The shortest general decimal form of a number (exponent below -4 or from 6 on: "1e+06").
std::string FormatGeneral(double d);

// The overview of the novel's existing assets that the analysis prompt carries.
std::string BuildExistingAssetsText(const std::vector<filestore::Asset>& characters,
                                    const std::vector<filestore::Asset>& factions,
                                    const std::vector<filestore::Asset>& locations,
                                    const std::vector<filestore::Asset>& items,
                                    const std::vector<filestore::Asset>& quests);

// The chapter's links after a run: the ids it holds stay, the run's ids follow (each id once);
// the quest progress of quests the run did not name stays, the run's entries follow in order.
void MergeChapterLinks(filestore::Chapter& chapter, const std::vector<std::string>& ids,
                       const std::vector<filestore::QuestProgress>& progress);

// A quest's related chapters with the chapter index added when it is not among them.
std::string AddRelatedChapter(std::string_view related, int64_t chapter_index);

// Chapter id -> position in the novel, from a chapter listing.
using ChapterPositions = std::unordered_map<std::string, int64_t>;
ChapterPositions PositionsOf(const std::vector<filestore::Chapter>& chapters);

// Puts the entry in place of the first one with the same chapter id, or appends it, then orders
// the list: the latest chapter of the novel first; entries of chapters the novel no longer
// holds follow, in their earlier order.
void PutHistoryEntry(std::vector<filestore::HistoricalIndex>& list, filestore::HistoricalIndex entry,
                     const ChapterPositions& positions);

// The profile text of a character for the record prompt.
std::string CharacterProfileText(const filestore::Asset& a);

// "[a b]" and "[{name progress} ...]", as the run's log lines print lists.
std::string LogList(const std::vector<std::string>& items);
std::string LogList(const std::vector<AssetAnalysisQuest>& items);
// An elapsed time for the log: "850ms", "12.345s".
std::string FormatElapsed(std::chrono::steady_clock::duration d);

}  // namespace ai
