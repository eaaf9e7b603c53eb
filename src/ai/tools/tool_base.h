#pragma once
// The shape shared by the tool records: a tool is a small record holding the
// store view it calls through, and nothing else.
#include <string>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "ai/base/tool.h"
#include "ai/tools/store.h"
#include "util/error.h"

// Declares a tool record `Name` whose one field `Store` is a `StoreT*`.
#define QUILLORY_TOOL_RECORD(Name, StoreT)                                                    \
  class Name final : public ::ai::AgentTool {                                                \
   public:                                                                                   \
    explicit Name(StoreT* store) : Store(store) {}                                           \
    ::util::Result<::ai::ToolDescription> Describe(const ::ai::CallContext&) const override; \
    ::util::Result<std::string> Invoke(const ::ai::CallContext&,                             \
                                       const std::string& arguments) const override;         \
    StoreT* Store;                                                                           \
  }

// The same with a second field `Stats` (the novel totals), given the same store by the tool sets.
#define QUILLORY_TOOL_RECORD_WITH_STATS(Name, StoreT)                                         \
  class Name final : public ::ai::AgentTool {                                                \
   public:                                                                                   \
    Name(StoreT* store, ::ai::tools::NovelStatsManager* stats) : Store(store), Stats(stats) {} \
    ::util::Result<::ai::ToolDescription> Describe(const ::ai::CallContext&) const override; \
    ::util::Result<std::string> Invoke(const ::ai::CallContext&,                             \
                                       const std::string& arguments) const override;         \
    StoreT* Store;                                                                           \
    ::ai::tools::NovelStatsManager* Stats;                                                   \
  }
