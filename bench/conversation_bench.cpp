// The context gauge and the history layout of a 2,000-message conversation of mixed Chinese and
// English text, against counting the same texts with the byte-pair tokenizer (cl100k_base) in
// the same run.
//
//   ./build/conversation_bench   (MESSAGES=2000 RUNS=15)
//
// Prints the median time of each of:
//   bpe count          every message text counted by the byte-pair tokenizer
//   gauge+layout       a stored session (in memory) loaded into a manager, its gauge and its
//                      model messages (the stored counts are used, nothing is counted again)
//   read+gauge+layout  the same after reading and parsing the session file (a turn's first steps)
//   count+gauge+layout an unbound history built with AddMessage (each text counted once by the
//                      rule-based estimate), its gauge and its model messages
// and each as a multiple of the byte-pair count (the goal is at most 1.2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/agents/conversation.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/chat_sessions.h"
#include "filestore/store.h"
#include "support/temp_dir.h"

namespace {

struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  size_t Below(size_t n) { return Next() % n; }
};

std::string MixedMessage(Rng& rng) {
  static const std::vector<std::string> zh = {
      "林夜推开门，",           "风从山谷里吹来，",     "她想起第三章的约定。", "这一段要更紧凑，",
      "主角的动机还不够清楚，", "把对话改得自然一些。", "伏笔放在第五章，",     "城门外的灯火渐次熄灭。"};
  static const std::vector<std::string> en = {"the pacing ", "works ",   "chapter 12 ", "needs a hook ",
                                              "Lin Ye ",     "reveals ", "the secret ", "tension rises. "};
  std::string out;
  size_t parts = 2 + rng.Below(20);
  for (size_t i = 0; i < parts; ++i)
    out += rng.Below(2) ? zh[rng.Below(zh.size())] : en[rng.Below(en.size())];
  return out;
}

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

template <class F>
double MedianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

volatile int64_t sink = 0;

}  // namespace

int main() {
  const int n = EnvInt("MESSAGES", 2000);
  const int runs = EnvInt("RUNS", 15);

  testing_support::TempDir tmp("quillory-conv-bench");
  auto fs = filestore::FileStore::Open(tmp.Sub("data"));
  if (!fs) {
    std::fprintf(stderr, "cannot open store: %s\n", fs.error().message.c_str());
    return 1;
  }
  filestore::ChatSession session;
  session.novel_id = "";
  session.title = "bench";
  if (!filestore::CreateChatSession(**fs, session)) return 1;
  Rng rng{42};
  std::vector<filestore::ChatMsg> msgs;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    filestore::ChatMsg m;
    m.id = "m" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.content = MixedMessage(rng);
    m.tokens = ai::tokenizer::EstimateTokens(m.content);
    bytes += m.content.size();
    msgs.push_back(std::move(m));
  }
  filestore::ChatSessionChanges changes;
  changes.messages = msgs;
  changes.context_summary = "之前讨论了第一卷的主线与 Lin Ye 的成长。";
  if (!filestore::UpdateChatSession(**fs, "", session.id, changes)) return 1;
  auto stored = filestore::GetChatSession(**fs, "", session.id);
  if (!stored) return 1;

  auto bpe = ai::tokenizer::NewBPETokenizer("cl100k_base");
  if (!bpe) {
    std::fprintf(stderr, "no byte-pair tables: %s\n", bpe.error().message.c_str());
    return 1;
  }
  (void)(*bpe)->CountTokens("warm up");

  double t_bpe = MedianMs(runs, [&] {
    int64_t total = 0;
    for (const auto& m : stored->messages) total += *(*bpe)->CountTokens(m.content);
    sink = total;
  });
  auto gauge_layout = [&](const filestore::ChatSession& s) {
    auto mgr = ai::NewConversationManager(fs->get(), s.novel_id, s.id);
    mgr.LoadFromChatSession(&s);
    mgr.SetContextWindow(128000);
    auto usage = mgr.GetContextUsage();
    auto out = mgr.BuildMessages("你是助手");
    sink = usage.UsedTokens + static_cast<int64_t>(out.size());
  };
  double t_layout = MedianMs(runs, [&] { gauge_layout(*stored); });
  double t_read = MedianMs(runs, [&] {
    auto s = filestore::GetChatSession(**fs, "", session.id);
    gauge_layout(*s);
  });
  double t_count = MedianMs(runs, [&] {
    auto mgr = ai::NewConversationManager(nullptr, "", "");
    for (const auto& m : stored->messages) mgr.AddMessage(m.role, m.content);
    mgr.SetContextWindow(128000);
    auto usage = mgr.GetContextUsage();
    auto out = mgr.BuildMessages("你是助手");
    sink = usage.UsedTokens + static_cast<int64_t>(out.size());
  });

  std::printf("conversation: %d messages, %.1f KB of mixed Chinese and English text, median of %d runs\n", n,
              static_cast<double>(bytes) / 1024.0, runs);
  std::printf("  %-20s %9.3f ms\n", "bpe count", t_bpe);
  std::printf("  %-20s %9.3f ms  %.3fx of the bpe count\n", "gauge+layout", t_layout, t_layout / t_bpe);
  std::printf("  %-20s %9.3f ms  %.3fx of the bpe count\n", "read+gauge+layout", t_read, t_read / t_bpe);
  std::printf("  %-20s %9.3f ms  %.3fx of the bpe count\n", "count+gauge+layout", t_count, t_count / t_bpe);
  return 0;
}
