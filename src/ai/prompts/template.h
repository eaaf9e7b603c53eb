#pragma once
// The prompt template language and its engine.
//
// A template is text with actions between "{{" and "}}":
//   {{.Key}}                         the value of Key, written as it is (no escaping of any kind)
//   {{if .Key}} ... {{end}}          a conditional; also {{else if .Other}} and {{else}} branches
// Nothing else is part of the language: no loops, no functions, no pipelines, no trim marks.
//
// Data is a JSON object (text-keyed). A missing key renders as empty text and is false in a
// condition; also false are null, "", 0, false, an empty list and an empty object. Texts are written
// byte for byte, whole numbers in decimal, real numbers in their shortest form, booleans as
// true/false, a list as "[a b c]", an object as compact JSON.
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace ai::prompts {

using Data = util::json::Value;

class Template {
 public:
  // Parses a template; `name` appears in error messages ("template: <name>:<line>: <what>").
  static util::Result<Template> Parse(std::string_view name, std::string_view text);

  // Renders with `data`; a key the data lacks is then looked up in `fallback` (when given).
  // Fails only when data or fallback is neither an object nor null.
  util::Result<std::string> Execute(const Data& data, const Data* fallback = nullptr) const;
  // The same, appending to `out`.
  util::Status ExecuteTo(std::string& out, const Data& data, const Data* fallback = nullptr) const;

  const std::string& Name() const;

  struct Node;

 private:
  struct Tree;
  explicit Template(std::shared_ptr<const Tree> t) : tree_(std::move(t)) {}
  std::shared_ptr<const Tree> tree_;
};

// Whether a value counts as true in a condition.
bool Truthy(const Data* v);
// Appends a value in its rendered form.
void AppendValue(std::string& out, const Data& v);

}  // namespace ai::prompts
