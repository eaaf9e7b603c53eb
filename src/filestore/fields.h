#pragma once
// Field tables: one description of each record kind that the store keeps as a
// front-matter file (novel, volume, chapter, asset with its history entries and
// detail files, scene, snapshot). An entry gives a field's JSON name, its
// front-matter key, its kind (through the member it reads) and how it stands in
// each JSON form; the table's order is the JSON key order. From a table come
// the front-matter writing and reading of the record, its JSON forms (as a
// value and as text), and the copying of a request body onto a stored record.
//
// The front matter is a sorted map, so the table's order does not change a
// file; texts, numbers, lists and times that are empty are left out of it as
// the typed writers of frontmatter.h decide, and booleans are always written.
#include <cassert>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filestore/frontmatter.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace filestore {

struct Novel;
struct Volume;
struct Chapter;
struct Asset;
struct HistoricalIndex;
struct HistoricalDetail;
struct Scene;
struct ChapterSnapshot;

namespace fields {

// What a field holds, in the order of the alternatives of Member.
enum class Kind : uint8_t { kText, kInt, kBool, kTime, kTextList, kQuestList, kCustom };

// How a field stands in one JSON form of its record.
enum class Show : uint8_t {
  kValue,          // the value: text, number, boolean, whole-second RFC 3339 time, list
  kOmit,           // left out of the form
  kNullWhenEmpty,  // null for an empty list (or empty custom value), else the value
  kEmptyWhenZero,  // a time: "" for the zero time
  kNano,           // a time with its fraction of a second, when it has one
  kJoined,         // a text list as one text, the items joined with ","
};

// The two JSON forms of a record: the store's own (NovelToJSON, ...) and the answer of the API.
enum class Form : uint8_t { kRecord, kAnswer };

// A field with a coding of its own (a nested list kept as one text, say).
template <class R>
struct Codec {
  void (*encode)(const R&, FrontMatter&);
  void (*decode)(FrontMatter&, R&);
  bool (*empty)(const R&);
  util::json::Ordered (*to_json)(const R&);
};

template <class R>
using Member = std::variant<std::string R::*, int64_t R::*, bool R::*, util::Time R::*,
                            std::vector<std::string> R::*, std::vector<QuestProgress> R::*, const Codec<R>*>;

template <class R>
struct Field {
  std::string_view name;  // the JSON key
  std::string_view key;   // the front-matter key; empty for the body (which the record's reader fills)
  Member<R> member;
  Show record = Show::kValue;
  Show answer = Show::kValue;
  bool default_true = false;  // a boolean the front matter lacks reads true

  constexpr Kind kind() const { return static_cast<Kind>(member.index()); }
  constexpr Field Body() const {
    Field f = *this;
    f.key = {};
    return f;
  }
  constexpr Field Key(std::string_view k) const {
    Field f = *this;
    f.key = k;
    return f;
  }
  constexpr Field InRecord(Show s) const {
    Field f = *this;
    f.record = s;
    return f;
  }
  constexpr Field InAnswer(Show s) const {
    Field f = *this;
    f.answer = s;
    return f;
  }
  constexpr Field InBoth(Show s) const { return InRecord(s).InAnswer(s); }
  constexpr Field DefaultTrue() const {
    Field f = *this;
    f.default_true = true;
    return f;
  }
  constexpr Show In(Form form) const { return form == Form::kRecord ? record : answer; }
};

template <class R>
using Table = std::span<const Field<R>>;

// Entries whose front-matter key is their JSON name.
template <class R>
constexpr Field<R> Text(std::string_view name, std::string R::*m) {
  return Field<R>{name, name, Member<R>(m)};
}
template <class R>
constexpr Field<R> Int(std::string_view name, int64_t R::*m) {
  return Field<R>{name, name, Member<R>(m)};
}
template <class R>
constexpr Field<R> Bool(std::string_view name, bool R::*m) {
  return Field<R>{name, name, Member<R>(m)};
}
template <class R>
constexpr Field<R> Time(std::string_view name, util::Time R::*m) {
  return Field<R>{name, name, Member<R>(m)};
}
template <class R>
constexpr Field<R> TextList(std::string_view name, std::vector<std::string> R::*m) {
  return Field<R>{name, name, Member<R>(m)};
}
template <class R>
constexpr Field<R> QuestList(std::string_view name, std::vector<QuestProgress> R::*m) {
  return Field<R>{name, name, Member<R>(m)};
}
template <class R>
constexpr Field<R> Custom(std::string_view name, const Codec<R>* codec) {
  return Field<R>{name, name, Member<R>(codec)};
}

// The tables.
Table<Novel> NovelFields();
Table<Volume> VolumeFields();
Table<Chapter> ChapterFields();
Table<Asset> AssetFields();
Table<HistoricalIndex> HistoricalIndexFields();
Table<HistoricalDetail> HistoricalDetailFields();
Table<Scene> SceneFields();
Table<ChapterSnapshot> SnapshotFields();

template <class R>
const Field<R>* Find(Table<R> t, std::string_view name) {
  for (const auto& f : t) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------- front matter

// The front matter of a record (its body fields left out).
template <class R>
FrontMatter Encode(Table<R> t, const R& r) {
  FrontMatter fm = FrontMatter::object();
  for (const auto& f : t) {
    if (f.key.empty()) continue;
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string R::*>) {
            SetString(fm, f.key, r.*m);
          } else if constexpr (std::is_same_v<M, int64_t R::*>) {
            SetInt(fm, f.key, r.*m);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            SetBool(fm, f.key, r.*m);
          } else if constexpr (std::is_same_v<M, util::Time R::*>) {
            SetTime(fm, f.key, r.*m);
          } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
            SetStringSlice(fm, f.key, r.*m);
          } else if constexpr (std::is_same_v<M, std::vector<QuestProgress> R::*>) {
            SetQuestProgressSlice(fm, f.key, r.*m);
          } else {
            m->encode(r, fm);
          }
        },
        f.member);
  }
  return fm;
}

// The texts of the front matter, moved out of it (the map keeps moved-from values); the
// missing and mistyped keys give the field's empty value (or the boolean's default).
inline std::string TakeText(FrontMatter& fm, std::string_view key) {
  if (!fm.is_object()) return {};
  auto it = fm.find(key);
  if (it == fm.end() || !it->is_string()) return {};
  return std::move(it->template get_ref<std::string&>());
}

// Fills the record's front-matter fields from the map; the body fields are left as they are.
template <class R>
void Decode(Table<R> t, FrontMatter& fm, R& r) {
  for (const auto& f : t) {
    if (f.key.empty()) continue;
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string R::*>) {
            r.*m = TakeText(fm, f.key);
          } else if constexpr (std::is_same_v<M, int64_t R::*>) {
            r.*m = GetInt(fm, f.key);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            r.*m = GetBoolWithDefault(fm, f.key, f.default_true);
          } else if constexpr (std::is_same_v<M, util::Time R::*>) {
            r.*m = GetTime(fm, f.key);
          } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
            r.*m = GetStringSlice(fm, f.key);
          } else if constexpr (std::is_same_v<M, std::vector<QuestProgress> R::*>) {
            r.*m = GetQuestProgressSlice(fm, f.key);
          } else {
            m->decode(fm, r);
          }
        },
        f.member);
  }
}

// ---------------------------------------------------------------- JSON

// A text list joined with ",".
inline std::string JoinedText(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out;
}

inline std::string TimeText(const util::Time& t, Show show) {
  if (show == Show::kEmptyWhenZero && t.IsZero()) return {};
  return show == Show::kNano ? t.FormatNano() : t.Format();
}

template <class R>
util::json::Ordered ValueOf(const Field<R>& f, const R& r, Show show) {
  using util::json::Ordered;
  return std::visit(
      [&](auto m) -> Ordered {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::string R::*> || std::is_same_v<M, int64_t R::*> ||
                      std::is_same_v<M, bool R::*>) {
          return Ordered(r.*m);
        } else if constexpr (std::is_same_v<M, util::Time R::*>) {
          return Ordered(TimeText(r.*m, show));
        } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
          const auto& list = r.*m;
          if (show == Show::kJoined) return Ordered(JoinedText(list));
          if (show == Show::kNullWhenEmpty && list.empty()) return Ordered(nullptr);
          Ordered a = Ordered::array();
          for (const auto& s : list) a.push_back(s);
          return a;
        } else if constexpr (std::is_same_v<M, std::vector<QuestProgress> R::*>) {
          return QuestProgressToJSON(r.*m);
        } else {
          if (show == Show::kNullWhenEmpty && m->empty(r)) return Ordered(nullptr);
          return m->to_json(r);
        }
      },
      f.member);
}

// The record in one JSON form, its keys in table order.
template <class R>
util::json::Ordered ToJSON(Table<R> t, const R& r, Form form) {
  util::json::Ordered o = util::json::Ordered::object();
  for (const auto& f : t) {
    Show show = f.In(form);
    if (show == Show::kOmit) continue;
    o[std::string(f.name)] = ValueOf(f, r, show);
  }
  return o;
}

// The same as util::json::Dump(ToJSON(t, r, form)), written straight into the text (for long
// listings).
template <class R>
void AppendJSON(std::string& out, Table<R> t, const R& r, Form form) {
  out += '{';
  bool first = true;
  for (const auto& f : t) {
    Show show = f.In(form);
    if (show == Show::kOmit) continue;
    if (!first) out += ',';
    first = false;
    util::json::AppendQuoted(out, f.name);
    out += ':';
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string R::*>) {
            util::json::AppendQuoted(out, r.*m);
          } else if constexpr (std::is_same_v<M, int64_t R::*>) {
            out += std::to_string(r.*m);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            out += r.*m ? "true" : "false";
          } else if constexpr (std::is_same_v<M, util::Time R::*>) {
            util::json::AppendQuoted(out, TimeText(r.*m, show));
          } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
            const auto& list = r.*m;
            if (show == Show::kJoined) {
              util::json::AppendQuoted(out, JoinedText(list));
            } else if (show == Show::kNullWhenEmpty && list.empty()) {
              out += "null";
            } else {
              out += '[';
              for (size_t i = 0; i < list.size(); ++i) {
                if (i) out += ',';
                util::json::AppendQuoted(out, list[i]);
              }
              out += ']';
            }
          } else if constexpr (std::is_same_v<M, std::vector<QuestProgress> R::*>) {
            out += '[';
            const auto& list = r.*m;
            for (size_t i = 0; i < list.size(); ++i) {
              if (i) out += ',';
              out += "{\"quest_id\":";
              util::json::AppendQuoted(out, list[i].quest_id);
              out += ",\"progress\":";
              util::json::AppendQuoted(out, list[i].progress);
              out += '}';
            }
            out += ']';
          } else {
            out += util::json::Dump(ValueOf(f, r, show));
          }
        },
        f.member);
  }
  out += '}';
}

// ---------------------------------------------------------------- request bodies

// How a request field reaches the stored record.
enum class Merge : uint8_t {
  kReplace,     // the body's value; the field's empty value when the key is missing or null
  kIfGiven,     // only when the key is present and not null
  kIfNotEmpty,  // only a non-empty text or list
  kIfPositive,  // only a number above zero
  kReadOnly,    // read and type-checked, then left to the route
};

// One key of a request body, in the order the body is read (the first wrongly typed key is the
// one an error names).
struct Rule {
  std::string_view name;
  Merge merge = Merge::kReplace;
};

// A request body read against a record's table: the values it gave (empty where it gave none)
// and which of the fields it gave.
template <class R>
struct Request {
  R values{};
  std::vector<bool> given;  // by table position: present and not null

  bool Given(Table<R> t, std::string_view name) const {
    for (size_t i = 0; i < t.size() && i < given.size(); ++i) {
      if (t[i].name == name) return given[i];
    }
    return false;
  }
};

// Called for each key of the rules before it is read: true when the route read it itself (a
// key of its own, or a field it reads leniently into `values`).
template <class R>
using ReadOwn = std::function<bool(std::string_view name, R& values)>;

// Reads the rules' keys in order, each by its field's kind; a key that names no field of the
// table must be read by `own`. Stops at the first error, which the reader keeps.
template <class R>
void Read(util::json::Reader& rd, Table<R> t, std::span<const Rule> rules, Request<R>& out,
          const ReadOwn<R>& own = nullptr) {
  out.given.assign(t.size(), false);
  for (const auto& rule : rules) {
    if (!rd.ok()) return;
    const Field<R>* f = Find(t, rule.name);
    if (own && own(rule.name, out.values)) {
      // read by the route
    } else if (f) {
      std::visit(
          [&](auto m) {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::string R::*>) {
              rd.Str(f->name, out.values.*m);
            } else if constexpr (std::is_same_v<M, int64_t R::*>) {
              rd.Int(f->name, out.values.*m);
            } else if constexpr (std::is_same_v<M, bool R::*>) {
              rd.Bool(f->name, out.values.*m);
            } else if constexpr (std::is_same_v<M, util::Time R::*>) {
              rd.Time(f->name, out.values.*m);
            } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
              rd.StrList(f->name, out.values.*m);
            } else {
              assert(false && "no request form for this kind");
            }
          },
          f->member);
    } else {
      assert(false && "a request key that names no field and that the route does not read");
    }
    if (f && rd.ok()) out.given[static_cast<size_t>(f - t.data())] = rd.HasValue(f->name);
  }
}

// Copies the request's fields onto the record, each by its rule.
template <class R>
void Apply(Table<R> t, std::span<const Rule> rules, const Request<R>& req, R& target) {
  for (const auto& rule : rules) {
    if (rule.merge == Merge::kReadOnly) continue;
    const Field<R>* f = Find(t, rule.name);
    if (!f) continue;
    bool given = req.given.size() == t.size() && req.given[static_cast<size_t>(f - t.data())];
    if (rule.merge == Merge::kIfGiven && !given) continue;
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (!std::is_same_v<M, const Codec<R>*>) {
            const auto& v = req.values.*m;
            if constexpr (std::is_same_v<M, int64_t R::*>) {
              if (rule.merge == Merge::kIfPositive && v <= 0) return;
              if (rule.merge == Merge::kIfNotEmpty && v == 0) return;
            } else if constexpr (std::is_same_v<M, std::string R::*> ||
                                 std::is_same_v<M, std::vector<std::string> R::*> ||
                                 std::is_same_v<M, std::vector<QuestProgress> R::*>) {
              if (rule.merge == Merge::kIfNotEmpty && v.empty()) return;
            } else if constexpr (std::is_same_v<M, util::Time R::*>) {
              if (rule.merge == Merge::kIfNotEmpty && v.IsZero()) return;
            }
            target.*m = v;
          }
        },
        f->member);
  }
}

}  // namespace fields
}  // namespace filestore
