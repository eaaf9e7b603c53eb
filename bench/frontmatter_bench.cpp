// Front matter of a typical chapter record: reading it, writing it, and
// libyaml's bare event scan of the same block as the yardstick for the reader.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>

#include "filestore/frontmatter.h"
#include "filestore/yaml_codec.h"

namespace {

// Builds the sample record behind all the figures here: 17 keys mixing strings, integers, a bool,
// a string list, a list of pairs and two times. The outline holds line breaks, so a multi-line
// value is covered too. Changing a key shifts every figure, as well as the key count main prints.
filestore::FrontMatter ChapterRecord() {
  using namespace filestore;
  FrontMatter fm = FrontMatter::object();
  SetString(fm, "id", "3f2a9c1e-7b4d-4e8f-9a6b-1c2d3e4f5a6b");
  SetString(fm, "novel_id", "9b8c7d6e-5f4a-4b3c-8d2e-1f0a9b8c7d6e");
  SetString(fm, "volume_id", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
  SetString(fm, "title", "第十二章 风起云涌");
  SetString(fm, "summary", "主角在山门前与旧敌重逢，双方言语交锋，暗流涌动。师父现身化解危机，却留下一道难解的谜题。");
  SetString(fm, "outline", "一、山门重逢\n二、言语交锋\n三、师父现身\n四、谜题");
  SetString(fm, "core_event", "旧敌重逢，师父留下谜题");
  SetString(fm, "hook", "谜题指向十年前的灭门旧案");
  SetString(fm, "pacing", "前缓后急");
  SetString(fm, "status", "draft");
  SetInt(fm, "index", 12);
  SetInt(fm, "word_count", 3567);
  SetBool(fm, "assets_analyzed", true);
  SetStringSlice(fm, "character_ids", {"c1", "c2", "c3"});
  SetQuestProgressSlice(fm, "quest_progress", {{"q1", "找到线索"}, {"q2", "尚未开始"}});
  SetTime(fm, "created_at", *util::Time::Parse("2024-03-05T21:07:09+08:00"));
  SetTime(fm, "updated_at", *util::Time::Parse("2024-03-06T08:15:00+08:00"));
  return fm;
}

// Built on the first call and kept until exit, so later calls cost only a reference.
const std::string& FileText() {
  static const std::string text = *filestore::BuildMarkdown(ChapterRecord(), "正文。\n");
  return text;
}

const std::string& BlockText() {
  static const std::string block = *filestore::EncodeFrontMatter(ChapterRecord());
  return block;
}

// Walks the events without building any values, which makes it a floor for a libyaml-based reader.
// The parser reads straight from the caller's buffer, so yaml must outlive it. A parse error ends
// the loop as the stream's end does, with the count so far.
size_t BareScan(const std::string& yaml) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  size_t events = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) break;
    // The type is read before the delete, which clears the event.
    bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    ++events;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
}

void BM_ReadFrontMatter(benchmark::State& state) {
  // Fetched before the loop, so that building the text is not timed.
  const std::string& text = FileText();
  for (auto _ : state) {
    auto r = filestore::ParseMarkdownContent(text);
    benchmark::DoNotOptimize(r);
  }
  // Counts the whole text with its body, while the two block benchmarks count the block alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFrontMatter);

// The general libyaml reader on the same block, for the texts the quick path does not take.
void BM_ReadBlockGeneral(benchmark::State& state) {
  const std::string& block = BlockText();
  for (auto _ : state) benchmark::DoNotOptimize(filestore::yaml::ReadMappingGeneral(block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_ReadBlockGeneral);

void BM_LibyamlBareScan(benchmark::State& state) {
  const std::string& block = BlockText();
  for (auto _ : state) benchmark::DoNotOptimize(BareScan(block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_LibyamlBareScan);

void BM_WriteFrontMatter(benchmark::State& state) {
  filestore::FrontMatter fm = ChapterRecord();
  for (auto _ : state) {
    auto r = filestore::BuildMarkdown(fm, "正文。\n");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WriteFrontMatter);

// Mean time of one call. The 2000 untimed calls warm the caches and also build the static texts on
// first use. For example, 50 ms over the 20000 timed calls gives 2500 ns.
template <class F>
double NanosPerCall(F&& f) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 2000; ++i) f();
  const int n = 20000;
  auto t0 = clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows; whatever is left stops the run before anything is
  // measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Timed again by hand, because the ratios below need the numbers as values.
  double read = NanosPerCall([] { benchmark::DoNotOptimize(filestore::ParseMarkdownContent(FileText())); });
  double general =
      NanosPerCall([] { benchmark::DoNotOptimize(filestore::yaml::ReadMappingGeneral(BlockText())); });
  double scan = NanosPerCall([] { benchmark::DoNotOptimize(BareScan(BlockText())); });
  // Nanoseconds in, microseconds out: a read of 3000 and a scan of 2000 print as 3.00, 2.00 and
  // 1.50x. The goal is only printed; missing it leaves the exit code at 0.
  std::printf("front matter (%zu keys, %zu bytes): read %.2f us, bare libyaml scan %.2f us, ratio %.2fx (goal <= 2x)\n",
              ChapterRecord().size(), BlockText().size(), read / 1000, scan / 1000, read / scan);
  std::printf("general libyaml reader on the same block: %.2f us (%.1fx the read)\n", general / 1000,
              general / read);
  return 0;
}
