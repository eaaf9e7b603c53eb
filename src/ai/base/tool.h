#pragma once
// A tool an agent may call.
#include <string>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "util/error.h"

namespace ai {

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual util::Result<ToolDescription> Describe(const CallContext&) const = 0;
  // The result text the model receives; an error only when the arguments cannot be decoded.
  virtual util::Result<std::string> Invoke(const CallContext&, const std::string& arguments) const = 0;
};

}  // namespace ai
