// The RFC 3339 reader: any text either fails or gives a time whose written form reads back as the
// same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "util/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = util::Time::Parse(text);
  if (!t) return 0;
  std::string written = t->FormatNano();
  auto again = util::Time::Parse(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == *t && again->Offset() == t->Offset(), written + " from " + std::string(text));
  FUZZ_CHECK(again->FormatNano() == written, written);
  // Whole seconds and the other forms stay defined too.
  (void)t->Format();
  (void)t->UTC().Format();
  (void)t->AddSeconds(static_cast<int64_t>(size) * 86400 * 365 * 10000).Format();
  return 0;
}
