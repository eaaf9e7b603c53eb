/*
 * Splits a record file's text into a YAML map and a body, and joins the two again for writing. The
 * three parsing entry points share one splitter, which reports where the body begins, and both
 * writers build the complete text in memory before they touch the disk. The typed getters look a
 * key up through Find and fall back to an empty or default value when it is missing or of another
 * kind; the setters store through Put. An absent key and an empty value therefore read back alike.
 */
#include "filestore/frontmatter.h"

#include <cmath>

#include "filestore/yaml_codec.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore {

namespace {
constexpr std::string_view kOpen = "---\n";
constexpr std::string_view kClose = "\n---\n";

// The pointer leads into the map, so it must not outlive a change to it. A key present with a null
// value still gives a pointer; the getters' kind checks turn that into their default.
const FrontMatter* Find(const FrontMatter& fm, std::string_view key) {
  if (!fm.is_object()) return nullptr;
  auto it = fm.find(key);
  return it == fm.end() ? nullptr : &*it;
}

// A value that is not a map, null included, is replaced by an empty map first, so whatever it held
// is dropped.
void Put(FrontMatter& fm, std::string_view key, FrontMatter v) {
  if (!fm.is_object()) fm = FrontMatter::object();
  fm[std::string(key)] = std::move(v);
}
}  // namespace

namespace {

// Reads the front matter of a file text into `out`; gives where the body begins.
util::Result<size_t> SplitFrontMatter(std::string_view text, ParsedMarkdown& out) {
  if (text.size() > 3 && text.starts_with(kOpen)) {
    // The search starts after the opening line and takes the first closing line, so later "---"
    // lines stay in the body. For "---\na: 1\n---\nHi", end is 8, the block is the 5 characters
    // "a: 1\n", and the body begins at 8 + 5 = 13.
    size_t end = text.find(kClose, kOpen.size());
    if (end != std::string_view::npos) {
      if (end > kOpen.size()) {
        // The line feed before the closing line ends the block's last line; give it to the
        // reader, so that a block scalar at the end keeps its final line breaks.
        std::string_view block = text.substr(kOpen.size(), end + 1 - kOpen.size());
        auto fm = yaml::ReadMapping(block);
        if (!fm) return std::unexpected(fm.error().Wrap("failed to parse frontmatter"));
        out.front_matter = std::move(*fm);
      }
      return end + kClose.size();
    }
  }
  // Without an opening or a closing line the text is all body and the front matter stays the empty
  // map.
  return size_t{0};
}

}  // namespace

util::Result<ParsedMarkdown> ParseMarkdownFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseMarkdownText(std::move(*text));
}

// The split only views the text, so the front of it may be erased only after the YAML has been
// read.
util::Result<ParsedMarkdown> ParseMarkdownText(std::string text) {
  ParsedMarkdown out;
  auto at = SplitFrontMatter(text, out);
  if (!at) return std::unexpected(at.error());
  // The body keeps the file's text, without a copy.
  text.erase(0, *at);
  out.body = std::move(text);
  return out;
}

util::Result<ParsedMarkdown> ParseMarkdownContent(std::string_view text) {
  ParsedMarkdown out;
  auto at = SplitFrontMatter(text, out);
  if (!at) return std::unexpected(at.error());
  out.body = std::string(text.substr(*at));
  return out;
}

// A null front matter is written as an empty map.
util::Result<std::string> EncodeFrontMatter(const FrontMatter& fm) {
  auto yaml = yaml::WriteMapping(fm.is_null() ? FrontMatter::object() : fm);
  if (!yaml) return std::unexpected(yaml.error().Wrap("failed to encode frontmatter"));
  return yaml;
}

util::Result<std::string> BuildMarkdown(const FrontMatter& fm, std::string_view body) {
  auto yaml = EncodeFrontMatter(fm);
  if (!yaml) return yaml;
  std::string out;
  // The two marker lines take 8 bytes and the added line feed 1, so 10 spare bytes avoid a second
  // allocation.
  out.reserve(yaml->size() + body.size() + 10);
  out.append(kOpen);
  out.append(*yaml);
  out.append("---\n");
  if (!body.empty()) {
    out.append(body);
    if (body.back() != '\n') out.push_back('\n');
  }
  return out;
}

util::Status WriteMarkdownFile(const std::string& path, const FrontMatter& fm, std::string_view body,
                               struct stat* left, const util::WriteContext& ctx) {
  // Cleared before the build, so that a failed encoding does not leave the caller an old status.
  if (left) *left = {};
  auto text = BuildMarkdown(fm, body);
  if (!text) return std::unexpected(text.error());
  return util::WriteFileAtomic(path, *text, 0644, left, ctx);
}

util::Result<util::PendingWrite> StartMarkdownFile(const std::string& path, const FrontMatter& fm,
                                                   std::string_view body) {
  auto text = BuildMarkdown(fm, body);
  if (!text) return std::unexpected(text.error());
  return util::PendingWrite::Start(path, *text);
}

std::string GetString(const FrontMatter& fm, std::string_view key) {
  const FrontMatter* v = Find(fm, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t GetInt(const FrontMatter& fm, std::string_view key) {
  const FrontMatter* v = Find(fm, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>())
                                                              : v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d)) return 0;
    // Casting a real number outside the int64_t range is undefined, so such values are clamped
    // first. The literal rounds to 2^63, hence >= rather than >. Within the range the fraction is
    // cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

bool GetBool(const FrontMatter& fm, std::string_view key) { return GetBoolWithDefault(fm, key, false); }

bool GetBoolWithDefault(const FrontMatter& fm, std::string_view key, bool def) {
  const FrontMatter* v = Find(fm, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

std::vector<std::string> GetStringSlice(const FrontMatter& fm, std::string_view key) {
  std::vector<std::string> out;
  const FrontMatter* v = Find(fm, key);
  if (!v || !v->is_array()) return out;
  // Items that are not texts are skipped, not converted: ["a", 3, "b"] gives "a" and "b".
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

util::Time GetTime(const FrontMatter& fm, std::string_view key) {
  const FrontMatter* v = Find(fm, key);
  if (!v || !v->is_string()) return {};
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return {};
  // A text that does not parse as a time reads as the default Time, just as a missing key does.
  return util::Time::Parse(s).value_or(util::Time{});
}

std::vector<QuestProgress> GetQuestProgressSlice(const FrontMatter& fm, std::string_view key) {
  std::vector<QuestProgress> out;
  const FrontMatter* v = Find(fm, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    QuestProgress q{GetString(e, "quest_id"), GetString(e, "progress")};
    // An entry is kept when either text is present; one with neither is dropped, so the result can
    // be shorter than the stored list.
    if (!q.quest_id.empty() || !q.progress.empty()) out.push_back(std::move(q));
  }
  return out;
}

// An empty value leaves the map as it is: a key set earlier keeps its old text. The other setters
// that skip empty values do the same.
void SetString(FrontMatter& fm, std::string_view key, std::string_view value) {
  if (!value.empty()) Put(fm, key, FrontMatter(std::string(value)));
}

void SetInt(FrontMatter& fm, std::string_view key, int64_t value) {
  if (value != 0) Put(fm, key, FrontMatter(value));
}

// False has to be written too, since a missing key reads as true for fields whose default is true.
void SetBool(FrontMatter& fm, std::string_view key, bool value) { Put(fm, key, FrontMatter(value)); }

void SetStringSlice(FrontMatter& fm, std::string_view key, const std::vector<std::string>& value) {
  if (value.empty()) return;
  FrontMatter list = FrontMatter::array();
  for (const auto& s : value) list.push_back(s);
  Put(fm, key, std::move(list));
}

void SetTime(FrontMatter& fm, std::string_view key, const util::Time& value) {
  if (!value.IsZero()) Put(fm, key, FrontMatter(value.Format()));
}

void SetQuestProgressSlice(FrontMatter& fm, std::string_view key, const std::vector<QuestProgress>& value) {
  if (value.empty()) return;
  FrontMatter list = FrontMatter::array();
  // Each pair of braces is a key and its value, so the item becomes a map, the shape
  // GetQuestProgressSlice reads back.
  for (const auto& q : value) list.push_back(FrontMatter{{"progress", q.progress}, {"quest_id", q.quest_id}});
  Put(fm, key, std::move(list));
}

std::string GenerateID() { return util::GenerateID(); }

bool FileExists(const std::string& path) { return util::PathExists(path); }

util::Status EnsureDir(const std::string& path) { return util::MakeDirs(path, 0755); }

// The ordered form keeps insertion order, so quest_id comes before progress. fields::AppendJSON
// writes the same keys by hand in this order; the two must change together.
util::json::Ordered QuestProgressToJSON(const std::vector<QuestProgress>& list) {
  util::json::Ordered qp = util::json::Ordered::array();
  for (const auto& q : list) {
    util::json::Ordered item = util::json::Ordered::object();
    item["quest_id"] = q.quest_id;
    item["progress"] = q.progress;
    qp.push_back(std::move(item));
  }
  return qp;
}

}  // namespace filestore
