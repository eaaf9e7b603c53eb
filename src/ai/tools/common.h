#pragma once
// What every agent tool shares: its description builder, the decoding of the
// model's arguments, the result texts, and the progress notice the loop shows
// for each call.
#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/base/tool.h"
#include "util/error.h"
#include "util/json.h"

namespace ai::tools {

using ToolList = std::vector<std::shared_ptr<AgentTool>>;

// Describe of each tool in list order; the first failure is returned without a list.
util::Result<std::vector<ToolDescription>> GetQueryToolInfos(const CallContext& ctx, const ToolList& tools);

// The notice sent before a call runs: {"data":{"desc":...,"name":...},"type":"tool_call"}.
std::string FormatToolCallForSSE(const std::string& tool_name, const std::string& arguments);
// The progress text of a semantic search call.
std::string FormatSemanticSearchDescription(const std::string& arguments);

// {"error": message} as the JSON codec writes it.
std::string ErrorResult(std::string_view message);
template <class... Args>
std::string toolErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return ErrorResult(fmt::format(f, std::forward<Args>(args)...));
}

// Reads the arguments text as one JSON value (an object, or null for none). A text that is not
// JSON fails; the reader of the record refuses anything but an object or null.
util::Result<util::json::Value> ParseArguments(std::string_view arguments);
// The tolerant reading: ParseArguments, then normalizeIDFields, so ids written as numbers read
// as their decimal texts.
util::Result<util::json::Value> flexibleUnmarshal(std::string_view arguments);
// In one object and every object nested in it (lists are not entered): a number under a key
// whose lower-case form contains "id" becomes its whole decimal text, rounded half to even.
void normalizeIDFields(util::json::Value& obj);
// Reads a parsed arguments value into an input record: fn binds the record's keys (without
// regard to letter case; a value of the wrong kind fails). Gives the decoder's error.
util::Status DecodeInput(const util::Result<util::json::Value>& parsed, const char* record,
                         const std::function<void(util::json::Reader&)>& fn);

// The first max_bytes bytes of the text (the cut may fall inside a character); the bytes of a
// cut character become U+FFFD each, so the text stays valid UTF-8. (Inside a JSON result the
// codec does the same for a raw cut, writing each such byte as \ufffd.)
std::string CutBytesLossy(std::string_view text, size_t max_bytes);

// An object whose keys are re-ordered in ascending byte order (the form of a text-keyed map).
util::json::Ordered SortedKeys(util::json::Ordered obj);
std::string DumpSorted(util::json::Ordered obj);

// The description of a tool.
struct ParamSpec {
  std::string name;
  std::string type;
  std::string description;
  bool required = false;
};
ToolDescription MakeDescription(std::string name, std::string description, std::initializer_list<ParamSpec> params);

// The labels of the six asset types ("" for another type).
std::string AssetTypeLabel(std::string_view type);

}  // namespace ai::tools
