#pragma once
// Token counting for the engine: the fast rule-based estimate, the table of
// known models, the byte-pair tokenizers of the published encodings with the
// rule-based tokenizer in their place when an encoding cannot be had, and the
// truncation of a text to a token budget.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace ai::tokenizer {

class Encoding;

// "openai", "chinese" or "generic".
using ModelType = std::string;
// "cl100k_base", "o200k_base" or "p50k_base".
using ModelEncoding = std::string;

using TruncateDirection = int;
inline constexpr TruncateDirection TruncateKeepTail = 0;      // keep the last tokens
inline constexpr TruncateDirection TruncateKeepHead = 1;      // keep the first tokens (also any other value)
inline constexpr TruncateDirection TruncateKeepBothEnds = 2;  // keep the first and the last, drop the middle

struct ModelInfo {
  std::string ModelID;
  ModelType Type;
  ModelEncoding Encoding;
  int64_t ContextSize = 0;
};

// The rule-based estimate of a text's tokens (the store's count of chat
// messages gives the same number); 0 for an empty text. No allocation.
int64_t EstimateTokens(std::string_view text);

// The row of the model table for an id: the row of that exact id, else the
// first row whose id occurs inside it (the row keeps its own id), else
// {id, "generic", "cl100k_base", 8192}.
ModelInfo GetModelInfo(std::string_view model);
// The row of the model table for an id as above, and none where GetModelInfo gives its
// "generic" row: no key occurs in the id.
std::optional<ModelInfo> FindModelInfo(std::string_view model);
// The rows of the model table in the order they are tried.
const std::vector<ModelInfo>& ModelTable();

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual util::Result<int64_t> CountTokens(std::string_view text) const = 0;
  virtual util::Result<std::string> Decode(const std::vector<int>& tokens) const = 0;
  virtual util::Result<std::vector<int>> Encode(std::string_view text) const = 0;
};

// A tokenizer over one byte-pair encoding. Special tokens are not recognised
// in the input; Decode joins the bytes of the ids (a cut may end inside a
// character). Never reports an error.
class BPETokenizer : public Tokenizer {
 public:
  explicit BPETokenizer(const Encoding* encoding) : encoding_(encoding) {}
  util::Result<int64_t> CountTokens(std::string_view text) const override;
  util::Result<std::string> Decode(const std::vector<int>& tokens) const override;
  util::Result<std::vector<int>> Encode(std::string_view text) const override;
  const Encoding& GetEncoding() const { return *encoding_; }

 private:
  const Encoding* encoding_;
};

// One token per code point. CountTokens is the number of code points for type
// "generic" and the rule-based estimate for every other type.
class RuleBasedTokenizer : public Tokenizer {
 public:
  explicit RuleBasedTokenizer(ModelType model_type) : modelType(std::move(model_type)) {}
  util::Result<int64_t> CountTokens(std::string_view text) const override;
  util::Result<std::string> Decode(const std::vector<int>& tokens) const override;
  util::Result<std::vector<int>> Encode(std::string_view text) const override;
  const ModelType& Type() const { return modelType; }

 private:
  ModelType modelType;
};

class TruncationStrategy {
 public:
  virtual ~TruncationStrategy() = default;
  virtual util::Result<std::string> Truncate(std::string_view text, const Tokenizer& tokenizer,
                                             int max_tokens) const = 0;
};

// Keeps max_tokens tokens: the last ones (0), the first half and the last
// rest (2), or the first ones (1 and any other value). A budget of 0 or less
// gives the empty text.
class SimpleTruncateStrategy : public TruncationStrategy {
 public:
  explicit SimpleTruncateStrategy(TruncateDirection direction) : Direction(direction) {}
  util::Result<std::string> Truncate(std::string_view text, const Tokenizer& tokenizer,
                                     int max_tokens) const override;
  TruncateDirection Direction;
};

// The byte-pair tokenizer of an encoding; fails when the encoding is not
// offered or its table cannot be read.
util::Result<std::unique_ptr<BPETokenizer>> NewBPETokenizer(std::string_view encoding);
std::unique_ptr<RuleBasedTokenizer> NewRuleBasedTokenizer(ModelType model_type);
std::unique_ptr<SimpleTruncateStrategy> NewSimpleTruncateStrategy(TruncateDirection direction);

// The byte-pair tokenizer of the model's encoding, else (after a warning in
// the log) the rule-based tokenizer of the model's type. Never fails.
util::Result<std::unique_ptr<Tokenizer>> GetTokenizerForModel(std::string_view model);

// The text cut to max_tokens tokens of the model's tokenizer by the strategy,
// or unchanged when it is within the budget or the budget is 0 or less.
util::Result<std::string> TruncateTextForModel(std::string_view text, int max_tokens, std::string_view model,
                                               const TruncationStrategy& strategy);

// The exact byte-pair count of a text. `encoding_or_model` names an encoding
// ("cl100k_base", "o200k_base", "p50k_base") or a model, whose encoding the
// model table gives. Fails when the encoding's table cannot be read (callers
// that must have a number fall back to EstimateTokens). No log line.
util::Result<int64_t> CountTokens(std::string_view encoding_or_model, std::string_view text);

}  // namespace ai::tokenizer
