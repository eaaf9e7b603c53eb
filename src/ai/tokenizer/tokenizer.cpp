/*
 * Resolves a model id to an encoding and counts, encodes, decodes or truncates text with it. The
 * id is looked up in a static table, and GetTokenizerForModel turns the encoding found into a
 * byte-pair tokenizer, or a rule-based one when that fails. Truncation works through the Tokenizer
 * interface alone, so it cuts the same way for both kinds. The table is built on first use and
 * only read afterwards. The free CountTokens skips the tokenizer objects and hands an encoding
 * error to its caller instead of falling back.
 */
#include "ai/tokenizer/tokenizer.h"

#include <algorithm>
#include <unordered_map>

#include "ai/tokenizer/bpe.h"
#include "util/log.h"
#include "util/token_estimate.h"
#include "util/utf8.h"

namespace ai::tokenizer {
namespace {

// Both indexes point into rows, so rows must not grow or be replaced once they are filled.
struct Models {
  std::vector<ModelInfo> rows;                    // in the order they are built
  std::vector<const ModelInfo*> by_length;        // longest id first, then build order
  std::unordered_map<std::string, const ModelInfo*> exact;
};

const Models& models() {
  // The static initializer runs once even when several threads arrive together. The table is never
  // freed, so references to it stay valid until the process ends.
  static const Models* m = [] {
    auto* t = new Models();
    t->rows = {
        {"gpt-3.5-turbo", "openai", "cl100k_base", 16384},
        {"gpt-4", "openai", "cl100k_base", 8192},
        {"gpt-4-turbo", "openai", "cl100k_base", 128000},
        {"gpt-4o", "openai", "o200k_base", 128000},
        {"text-davinci-003", "openai", "p50k_base", 4097},
        {"code-davinci-002", "openai", "p50k_base", 8001},
        {"doubao-pro-32k", "chinese", "cl100k_base", 32768},
        {"doubao-lite-32k", "chinese", "cl100k_base", 32768},
        {"glm-4-flash", "chinese", "cl100k_base", 128000},
        {"glm-4", "chinese", "cl100k_base", 128000},
        {"qwen-turbo", "chinese", "cl100k_base", 32768},
        {"qwen-plus", "chinese", "cl100k_base", 32768},
        {"qwen-max", "chinese", "cl100k_base", 32768},
        {"moonshot-v1-8k", "chinese", "cl100k_base", 8192},
        {"moonshot-v1-32k", "chinese", "cl100k_base", 32768},
        {"moonshot-v1-128k", "chinese", "cl100k_base", 128000},
        {"Qwen/Qwen2.5-7B-Instruct", "chinese", "cl100k_base", 32768},
        {"qwen2-7b-instruct", "chinese", "cl100k_base", 32768},
    };
    // Pointers are taken only now that rows has its final size. On a duplicate id, emplace would
    // keep the earlier row.
    for (const auto& r : t->rows) {
      t->exact.emplace(r.ModelID, &r);
      t->by_length.push_back(&r);
    }
    // An id that holds several keys (gpt-4o-mini holds gpt-4 and gpt-4o) gets
    // the row of the longest, the most specific one.
    std::stable_sort(t->by_length.begin(), t->by_length.end(),
                     [](const ModelInfo* a, const ModelInfo* b) { return a->ModelID.size() > b->ModelID.size(); });
    return t;
  }();
  return *m;
}

}  // namespace

int64_t EstimateTokens(std::string_view text) { return util::EstimateTokens(text); }

const std::vector<ModelInfo>& ModelTable() { return models().rows; }

std::optional<ModelInfo> FindModelInfo(std::string_view model) {
  const Models& m = models();
  // An exact id is also the longest key it can contain, so this lookup gives what the scan below
  // would give, without the scan.
  if (auto it = m.exact.find(std::string(model)); it != m.exact.end()) return *it->second;
  // The first hit is the longest key: gpt-4-turbo-preview meets gpt-4-turbo before gpt-4. The
  // comparison is case-sensitive, so GPT-4 matches nothing.
  for (const ModelInfo* r : m.by_length) {
    if (model.find(r->ModelID) != std::string_view::npos) return *r;
  }
  return std::nullopt;
}

ModelInfo GetModelInfo(std::string_view model) {
  // The optional holds a copy of the row, so moving out of it leaves the table intact.
  if (auto row = FindModelInfo(model)) return std::move(*row);
  return ModelInfo{std::string(model), "generic", "cl100k_base", 8192};
}

util::Result<int64_t> BPETokenizer::CountTokens(std::string_view text) const { return encoding_->Count(text); }

util::Result<std::string> BPETokenizer::Decode(const std::vector<int>& tokens) const {
  return encoding_->Decode(tokens);
}

util::Result<std::vector<int>> BPETokenizer::Encode(std::string_view text) const { return encoding_->Encode(text); }

util::Result<int64_t> RuleBasedTokenizer::CountTokens(std::string_view text) const {
  if (text.empty()) return 0;
  if (modelType == "generic") return static_cast<int64_t>(util::utf8::Count(text));
  return util::EstimateTokens(text);
}

util::Result<std::string> RuleBasedTokenizer::Decode(const std::vector<int>& tokens) const {
  std::string out;
  out.reserve(tokens.size());
  // A negative id is replaced before the cast, which would otherwise turn it into a huge code
  // point.
  for (int t : tokens) util::utf8::Append(out, t < 0 ? util::utf8::kReplacement : static_cast<char32_t>(t));
  return out;
}

util::Result<std::vector<int>> RuleBasedTokenizer::Encode(std::string_view text) const {
  std::vector<int> out;
  // A code point takes at least one byte, so the byte length is an upper bound for the ids.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    util::utf8::Rune r = util::utf8::Decode(text, i);
    out.push_back(static_cast<int>(r.cp));
    // Steps over the whole character: the three bytes of 中 give the single id 20013.
    i += static_cast<size_t>(r.size);
  }
  return out;
}

util::Result<std::string> SimpleTruncateStrategy::Truncate(std::string_view text, const Tokenizer& tokenizer,
                                                           int max_tokens) const {
  if (max_tokens <= 0) return std::string();
  auto tokens = tokenizer.Encode(text);
  if (!tokens) return util::Fail(tokens.error().Wrap("编码文本失败"));
  const std::vector<int>& all = *tokens;
  auto n = static_cast<size_t>(max_tokens);
  // A text that fits is returned as it came, with no round trip through Decode.
  if (all.size() <= n) return std::string(text);
  std::vector<int> kept;
  if (Direction == TruncateKeepTail) {
    // Here n is less than all.size(), which keeps the iterator arithmetic in range in each branch.
    kept.assign(all.end() - static_cast<ptrdiff_t>(n), all.end());
  } else if (Direction == TruncateKeepBothEnds) {
    // An odd budget gives the extra token to the tail: 5 keeps 2 and 3, and 1 keeps just the last
    // token. As n is below the total, the two ranges cannot overlap.
    size_t head = n / 2;
    kept.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(head));
    kept.insert(kept.end(), all.end() - static_cast<ptrdiff_t>(n - head), all.end());
  } else {
    kept.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
  }
  auto out = tokenizer.Decode(kept);
  if (!out) return util::Fail(out.error().Wrap("解码token失败"));
  return std::move(*out);
}

util::Result<std::unique_ptr<BPETokenizer>> NewBPETokenizer(std::string_view encoding) {
  auto enc = GetEncoding(encoding);
  if (!enc) return util::Fail(enc.error().Wrap("获取编码 " + std::string(encoding) + " 失败"));
  // The tokenizer stores this pointer without owning it, so the encoding must outlive it.
  return std::make_unique<BPETokenizer>(*enc);
}

std::unique_ptr<RuleBasedTokenizer> NewRuleBasedTokenizer(ModelType model_type) {
  return std::make_unique<RuleBasedTokenizer>(std::move(model_type));
}

std::unique_ptr<SimpleTruncateStrategy> NewSimpleTruncateStrategy(TruncateDirection direction) {
  return std::make_unique<SimpleTruncateStrategy>(direction);
}

util::Result<std::unique_ptr<Tokenizer>> GetTokenizerForModel(std::string_view model) {
  ModelInfo info = GetModelInfo(model);
  auto bpe = NewBPETokenizer(info.Encoding);
  if (bpe) {
    util::Logf("[Tokenizer] 为模型 {} 使用BPE tokenizer，编码: {}", model, info.Encoding);
    return std::unique_ptr<Tokenizer>(std::move(*bpe));
  }
  util::Logf("[Tokenizer] 警告: 为模型 {} 创建BPE tokenizer失败: {}", model, bpe.error().message);
  util::Logf("[Tokenizer] 为模型 {} 使用规则tokenizer，类型: {}", model, info.Type);
  // The type picks the counting rule: an id that matched no row has type generic and is counted by
  // code points, the others by the estimate.
  return std::unique_ptr<Tokenizer>(NewRuleBasedTokenizer(info.Type));
}

util::Result<std::string> TruncateTextForModel(std::string_view text, int max_tokens, std::string_view model,
                                               const TruncationStrategy& strategy) {
  // Here a budget of 0 or less means no limit, while SimpleTruncateStrategy gives the empty text
  // for it, so this test has to come before the strategy is called.
  if (max_tokens <= 0) return std::string(text);
  auto tok = GetTokenizerForModel(model);
  if (!tok) return util::Fail(tok.error().Wrap("获取tokenizer失败"));
  auto count = (*tok)->CountTokens(text);
  if (!count) return util::Fail(count.error().Wrap("估算token数量失败"));
  if (*count > max_tokens) return strategy.Truncate(text, **tok, max_tokens);
  return std::string(text);
}

util::Result<int64_t> CountTokens(std::string_view encoding_or_model, std::string_view text) {
  // Encoding names are tested first: as a model id, o200k_base would match no row and get
  // cl100k_base.
  std::string encoding =
      IsKnownEncoding(encoding_or_model) ? std::string(encoding_or_model) : GetModelInfo(encoding_or_model).Encoding;
  auto enc = GetEncoding(encoding);
  if (!enc) return util::Fail(enc.error());
  return (*enc)->Count(text);
}

}  // namespace ai::tokenizer
