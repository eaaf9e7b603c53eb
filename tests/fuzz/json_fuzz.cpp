// The JSON reader and writer: read, write, read again gives the same value and the same text,
// and the record reader's bindings never fail other than as a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "util/json.h"
#include "util/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = util::json::Parse(text);
  auto o = util::json::ParseOrdered(text);
  FUZZ_CHECK(v.has_value() == o.has_value(), std::string(text));
  // Nothing deeper than the bound is ever read, so nothing that copies or writes a value recurses past it.
  FUZZ_CHECK(!(v && util::json::TooDeep(text)), std::string(text));
  if (!v) return 0;
  std::string compact = util::json::Dump(*v);
  auto back = util::json::Parse(compact);
  FUZZ_CHECK(back.has_value(), compact + "\n" + back.error().message);
  // The same value (-0.0 is written "-0", which reads back as the whole number 0: equal values),
  // and from then on the same text.
  FUZZ_CHECK(*back == *v, compact + "\nvs\n" + util::json::Dump(*back));
  std::string second = util::json::Dump(*back);
  FUZZ_CHECK(util::json::Dump(*util::json::Parse(second)) == second, second);
  std::string indented = util::json::DumpIndent(*o, "  ");
  auto back_ordered = util::json::ParseOrdered(indented);
  FUZZ_CHECK(back_ordered.has_value(), indented);
  FUZZ_CHECK(*back_ordered == *o, indented);

  // Every binding on whatever keys the object holds: a mismatch is a failure value, never a throw.
  util::json::Reader r(*v, "Fuzz");
  std::string s;
  int64_t i = 0;
  int n = 0;
  double d = 0;
  bool b = false;
  util::Time t;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> opt_list;
  if (v->is_object()) {
    for (const auto& [key, value] : v->items()) {
      util::json::Reader one(*v, "Fuzz");
      switch (key.size() % 7) {
        case 0: one.Str(key, s); break;
        case 1: one.Int(key, i); break;
        case 2: one.Int(key, n); break;
        case 3: one.Num(key, d); break;
        case 4: one.Bool(key, b); break;
        case 5: one.Time(key, t); break;
        default: one.StrList(key, list).StrListOpt(key, opt_list); break;
      }
      (void)one.ok();
    }
  }
  (void)r.ok();
  return 0;
}
