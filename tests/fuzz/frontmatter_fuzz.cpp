// The front-matter reader: the quick path for the writer's own layout and the general libyaml
// path agree on every text the quick one takes, and a record written from what was read reads
// back identical, front matter and body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filestore/frontmatter.h"
#include "filestore/yaml_codec.h"
#include "fuzz/fuzz_check.h"
#include "util/json.h"

namespace {

std::string Show(const util::json::Value& v) { return util::json::Dump(v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The YAML alone.
  auto quick = filestore::yaml::ReadWriterLayout(text);
  auto general = filestore::yaml::ReadMappingGeneral(text);
  if (quick) {
    FUZZ_CHECK(general.has_value(), "quick path took a text the general one refuses: " + general.error().message);
    FUZZ_CHECK(Show(*quick) == Show(*general), "quick " + Show(*quick) + "\ngeneral " + Show(*general));
  }

  // A whole record file.
  auto parsed = filestore::ParseMarkdownContent(text);
  if (!parsed) return 0;
  auto built = filestore::BuildMarkdown(parsed->front_matter, parsed->body);
  if (!built) return 0;  // values no record holds (a key too long to stand as a key)
  auto again = filestore::ParseMarkdownContent(*built);
  FUZZ_CHECK(again.has_value(), *built + "\n" + again.error().message);
  FUZZ_CHECK(Show(again->front_matter) == Show(parsed->front_matter),
             *built + "\nread " + Show(parsed->front_matter) + "\nback " + Show(again->front_matter));
  std::string want_body = parsed->body;
  if (!want_body.empty() && want_body.back() != '\n') want_body.push_back('\n');
  FUZZ_CHECK(again->body == want_body, *built);
  return 0;
}
