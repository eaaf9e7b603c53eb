// Rendering the shared chapter context ("user/chapter_base") with every optional section and a
// 20,000-character text, against building the same text by plain string concatenation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/prompts/manager.h"

namespace {

// Times rendering one prompt template against assembling the same text by string appends. One
// fixed set of sample sections, built on first use, feeds both sides: as a keyed data set for the
// renderer and directly for the concatenation. The program loads the embedded templates, exits
// with 1 unless both texts are equal, then runs the registered benchmarks and finally takes its
// own timings for a closing ratio.
std::string Repeat(std::string_view unit, size_t chars_per_unit, size_t chars) {
  std::string s;
  // The caller gives the unit's length in characters, since std::string counts UTF-8 bytes. Whole
  // units are appended until the target is reached, so the result can overshoot: 29 characters
  // towards 20000 gives 690 copies, 20010 characters. chars_per_unit must not be 0, or the loop
  // would not end.
  for (size_t n = 0; n < chars; n += chars_per_unit) s += unit;
  return s;
}

struct Pieces {
  std::string style, assets, prev, list, title, outline, future, extra;
  int64_t index = 12;
};

const Pieces& Input() {
  // Built once, on the first call; later calls return the same object, so timed code that calls
  // Input() does not pay for building the text.
  static const Pieces p = [] {
    Pieces p;
    // The style notes carry the long text: analysis plus representative passages.
    p.style = Repeat("他把伞靠在门边，雨水顺着伞骨往下淌，在地板上积成一小摊。\n", 29, 20000);
    p.assets =
        "\n## 写作资产设定\n" +
        Repeat("\n### 角色「林晚」（主要角色）\n性别/年龄：女 / 27\n描述：沉默寡言的修表匠。\n", 40, 1200);
    p.prev =
        "\n## 前情提要\n- 第9章《旧表》：林晚收到一块停走的怀表。\n- 第10章《雨夜》：陌生人敲门。\n- "
        "第11章《线索》：表盘背面刻着一个日期。\n";
    p.list = "- 第11章: 线索\n- 第12章: 对峙\n- 第13章: 回声\n";
    p.title = "对峙";
    p.outline =
        "- 标题：对峙\n- 摘要：林晚与陌生人在店里对峙。\n- 核心事件：陌生人说出怀表的来历。\n- "
        "章节钩子：门外传来第二个人的脚步声。\n";
    p.future =
        "\n第13章《回声》：\n- 摘要：旧案重提。\n\n第14章《暗格》：\n（暂无大纲）\n\n第15章《归途》：\n- "
        "摘要：林晚离开小城。\n";
    p.extra = "字数要求：约3000字\n多写雨声，少写对白。";
    return p;
  }();
  return p;
}

ai::prompts::Data Data() {
  const Pieces& p = Input();
  return {{"StyleGuide", p.style}, {"AssetSection", p.assets},  {"PrevSummaries", p.prev},
          {"ChapterList", p.list}, {"ChapterIndex", p.index},   {"ChapterTitle", p.title},
          {"Outline", p.outline},  {"FutureOutline", p.future}, {"ExtraInstructions", p.extra}};
}

// The same text, written out by hand.
std::string Concat(const Pieces& p) {
  // No reserve, so the regrowth of the string is part of the baseline's cost. The fixed wording
  // must equal the template's byte for byte, or main stops before measuring.
  std::string s;
  s += "## "
       "写作风格指导\n以下是从作者已有章节中自动学习到的写作风格特征与代表性片段。请严格遵循“风格特征分析”中"
       "的各项规则，"
       "用心体会“代表性片段”的语感与韵味，但不得照搬这些片段中的任何情节或内容。\n---\n";
  s += p.style;
  s += "\n---\n";
  s += p.assets;
  s += p.prev;
  s += "\n相关章节目录：\n";
  s += p.list;
  s += "\n当前章节: 第";
  s += std::to_string(p.index);
  s += "章「";
  s += p.title;
  s += "」（注意：不要在输出正文中包含章节标题）\n\n本章大纲：\n";
  s += p.outline;
  s += "\n后续章节规划（注意：本章的剧情推进不应超出以下章节的大纲范围）：\n";
  s += p.future;
  s += "\n额外要求：\n";
  s += p.extra;
  s += "\n";
  return s;
}

void BM_RenderChapterBase(benchmark::State& state) {
  // Prepared outside the loop, so only the rendering is timed.
  const ai::prompts::Data data = Data();
  for (auto _ : state) benchmark::DoNotOptimize(ai::prompts::RenderDefault("user/chapter_base", data));
}
BENCHMARK(BM_RenderChapterBase);

void BM_ConcatChapterBase(benchmark::State& state) {
  const Pieces& p = Input();
  for (auto _ : state) benchmark::DoNotOptimize(Concat(p));
}
BENCHMARK(BM_ConcatChapterBase);

template <class F>
double NanosPerCall(F&& f) {
  using clock = std::chrono::steady_clock;
  // Untimed warm-up calls, so that first-use costs stay out of the average.
  for (int i = 0; i < 2000; ++i) f();
  const int n = 50000;
  auto t0 = clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto st = ai::prompts::InitDefaultManagerFromEmbed(); !st) {
    std::fprintf(stderr, "templates: %s\n", st.error().message.c_str());
    return 1;
  }
  const ai::prompts::Data data = Data();
  const std::string rendered = ai::prompts::RenderDefault("user/chapter_base", data).value();
  if (rendered != Concat(Input())) {
    std::fprintf(stderr, "the hand-written concatenation no longer matches the template\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Measured apart from the registered benchmarks, so the ratio is printed even when a filter
  // leaves those out.
  const double render =
      NanosPerCall([&] { benchmark::DoNotOptimize(ai::prompts::RenderDefault("user/chapter_base", data)); });
  const double concat = NanosPerCall([] { benchmark::DoNotOptimize(Concat(Input())); });
  // Nanoseconds divided by 1000 give microseconds. The goal is only printed: a higher ratio does
  // not change the exit code.
  std::printf(
      "user/chapter_base (%zu bytes out, style text %zu bytes): render %.2f us, concatenation %.2f us, "
      "ratio %.2fx (goal <= 1.5x)\n",
      rendered.size(), Input().style.size(), render / 1000, concat / 1000, render / concat);
  return 0;
}
