// The cost of taking the key out of a streamed answer's texts, piece by piece, as the chat client
// does for every piece it hands on.
//
//   ./build/answer_mask_bench   (PIECES=200000 ROUNDS=7)
//
// Masks streams of short pieces (Chinese and English text, and English tool-call arguments) with a
// key of 12 characters that begins with a letter frequent in English ("sk-", the worst case: every
// "s" is tried), in rounds that alternate with a key of 4 characters (no secret: nothing is
// masked, the cost of the pieces alone). Prints the median time per piece of each, and the time
// the masking adds per piece.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/base/model.h"
#include "ai/model/openai_client.h"

namespace {

size_t Env(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

std::vector<ai::ModelMessage> Pieces(size_t n) {
  static const char* kTexts[] = {"第%04zu段 words ", "she says this is ", "雨下了一夜，",
                                 "\"steps\": ", "its sister's house "};
  std::vector<ai::ModelMessage> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ai::ModelMessage m;
    m.Role = "assistant";
    char buf[64];
    std::snprintf(buf, sizeof buf, kTexts[i % 5], i % 10000);
    if (i % 7 == 6) {
      ai::ModelToolCall c;
      c.Index = 0;
      c.Arguments = buf;
      m.ToolCalls.push_back(std::move(c));
    } else {
      m.Content = buf;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Nanoseconds per piece of one pass over fresh copies of the pieces.
double Pass(const std::vector<ai::ModelMessage>& pieces, const std::string& key, size_t* bytes) {
  std::vector<ai::ModelMessage> copy = pieces;
  ai::AnswerMask mask(key);
  const auto start = std::chrono::steady_clock::now();
  size_t out = 0;
  for (auto& m : copy) {
    mask.Apply(m);
    out += m.Content.size();
    for (const auto& c : m.ToolCalls) out += c.Arguments.size();
  }
  if (auto rest = mask.Flush()) out += rest->Content.size();
  const auto took = std::chrono::steady_clock::now() - start;
  *bytes = out;
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(pieces.size());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const size_t n = Env("PIECES", 200000);
  const size_t rounds = Env("ROUNDS", 7);
  const auto pieces = Pieces(n);
  size_t in = 0;
  for (const auto& m : pieces)
    in += m.Content.size() + (m.ToolCalls.empty() ? 0 : m.ToolCalls[0].Arguments.size());
  std::vector<double> masked, plain;
  size_t masked_bytes = 0, plain_bytes = 0;
  for (size_t r = 0; r < rounds; ++r) {
    // In turns, so that a change of the machine's load does not tilt the comparison.
    if (r % 2 == 0) {
      masked.push_back(Pass(pieces, "sk-bench-key", &masked_bytes));
      plain.push_back(Pass(pieces, "fake", &plain_bytes));
    } else {
      plain.push_back(Pass(pieces, "fake", &plain_bytes));
      masked.push_back(Pass(pieces, "sk-bench-key", &masked_bytes));
    }
    std::printf("round %zu: key masked %.1f ns per piece, no secret %.1f ns per piece\n", r + 1,
                masked.back(), plain.back());
  }
  std::printf("pieces: %zu (%zu bytes of text), %zu rounds taken in turns\n", n, in, rounds);
  std::printf("a key to mask: %.1f ns per piece (median)\n", Median(masked));
  std::printf("no secret (key of 4 characters): %.1f ns per piece (median)\n", Median(plain));
  std::printf("added by the masking: %.1f ns per piece\n", Median(masked) - Median(plain));
  const bool same = masked_bytes == in && plain_bytes == in;
  std::printf("every text handed on whole: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
