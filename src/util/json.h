#pragma once
// The system's JSON form.
//
// Writing: "<", ">" and "&" are written as \u003c, \u003e and \u0026, U+2028
// and U+2029 as \u2028 and \u2029, invalid UTF-8 as \ufffd (never a failure),
// a whole-valued real number without ".0" (shortest text that reads back
// exactly, exponent form below 1e-6 and from 1e21 on). Records are built as
// `Ordered` objects, which keep their field order; text-keyed maps as `Value`
// objects, whose keys come out sorted.
//
// Reading: `Parse` accepts invalid UTF-8 in strings (turned into U+FFFD).
// `Reader` binds an object's keys to record fields: an exact key match wins
// over a case-insensitive one, unknown keys are ignored, absent keys and null
// leave the field as it is, and a value of the wrong JSON type is an error.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/rfc3339.h"

namespace util::json {

using Value = nlohmann::json;            // objects with sorted keys
using Ordered = nlohmann::ordered_json;  // objects in insertion order

// Compact text.
std::string Dump(const Value& v);
std::string Dump(const Ordered& v);
// Indented text: one item per line, `indent` per level, ": " after keys, "[]" and "{}" for empty ones.
std::string DumpIndent(const Value& v, std::string_view indent = "  ");
std::string DumpIndent(const Ordered& v, std::string_view indent = "  ");
// A JSON string literal of the text, with the escapes above.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// A real number in the system's form.
std::string FormatDouble(double d);

// Parses a JSON text. The error message names what was wrong.
Result<Value> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);

// How a reading takes a \u escape of a lone surrogate (a high one not followed by a low one, or a
// low one alone), which a strict reading refuses. Servers that cut text by UTF-16 units send one
// half of a character at the end of one piece and the other half at the start of the next.
enum class LoneSurrogates {
  kFail,     // a parse error, as Parse
  kReplace,  // read as U+FFFD
  kKeep,     // read as the surrogate's own three bytes (ED A0 80 .. ED BF BF), which are no valid
             // UTF-8: the caller joins or replaces them (ReplaceSurrogateBytes)
};
Result<Value> Parse(std::string_view text, LoneSurrogates lone);

// The surrogate halves that a kKeep reading left in a text: a high half followed at once by a low
// one becomes their character, every other half U+FFFD.
void ReplaceSurrogateBytes(std::string& s);
// Whether s ends in the three bytes of a high surrogate half, begins with those of a low one.
bool EndsWithHighSurrogate(std::string_view s);
bool StartsWithLowSurrogate(std::string_view s);

// The JSON kind of a value as the error messages name it: "string", "number", "bool", "array",
// "object", "null".
std::string KindName(const Value& v);

class Reader {
 public:
  // `record` names the record in error messages.
  explicit Reader(const Value& v, std::string record = "");

  bool ok() const { return !error_.has_value(); }
  Status status() const;
  const std::optional<Error>& error() const { return error_; }

  // The value for a key: an exact match, else the first key equal without regard to letter case.
  const Value* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Present and not null.
  bool HasValue(std::string_view key) const;

  Reader& Str(std::string_view key, std::string& out);
  Reader& Int(std::string_view key, int64_t& out);
  Reader& Int(std::string_view key, int& out);
  Reader& Num(std::string_view key, double& out);
  Reader& Bool(std::string_view key, bool& out);
  // An RFC 3339 text.
  Reader& Time(std::string_view key, util::Time& out);
  Reader& StrList(std::string_view key, std::vector<std::string>& out);
  // null gives no value, a list gives the list (also when empty); absent leaves it unchanged.
  Reader& StrListOpt(std::string_view key, std::optional<std::vector<std::string>>& out);
  // Absent leaves it unset, null sets it to nullopt-like "present but null" via the flag.
  Reader& OptStr(std::string_view key, std::optional<std::string>& out);
  Reader& OptInt(std::string_view key, std::optional<int64_t>& out);
  Reader& OptBool(std::string_view key, std::optional<bool>& out);
  // Any value, kept as it is.
  Reader& Raw(std::string_view key, Value& out);

  // A nested object: fn reads it and gives its status.
  Reader& Obj(std::string_view key, const std::function<Status(const Value&)>& fn);
  // A list of objects (or other values): fn reads one element.
  template <class T>
  Reader& List(std::string_view key, std::vector<T>& out, const std::function<Status(const Value&, T&)>& fn) {
    if (!ok()) return *this;
    const Value* v = Find(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_array()) return Mismatch(key, *v, "array");
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      T item{};
      if (!e.is_null()) {
        auto st = fn(e, item);
        if (!st) {
          error_ = st.error();
          return *this;
        }
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
  }

  Reader& Mismatch(std::string_view key, const Value& v, std::string_view want);
  void SetError(Error e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  const Value& v_;
  std::string record_;
  std::optional<Error> error_;
};

}  // namespace util::json
