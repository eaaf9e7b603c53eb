// The chapter-asset pipeline for one chapter of a novel of 2000 chapters and
// 200 assets, with a model that answers at once: the run's time outside the
// model calls beside ListChapters + ListAssets of the same novel, taken in
// turns, round after round (goal: within 2x of the two listings).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/asset_pipeline.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/volumes.h"
#include "util/id.h"
#include "util/json.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kVolumes = 10;
constexpr int kChapters = 2000;
constexpr int kCharsPerChapter = 3000;
constexpr int kAssets = 200;
const char* const kTypes[] = {"character", "character", "faction", "location", "item", "quest"};

std::string ChineseText(int n, int seed) {
  static const char* kChars[] = {"天", "地", "玄", "黄", "宇", "宙", "洪", "荒", "日", "月", "盈", "昃",
                                 "辰", "宿", "列", "张", "寒", "来", "暑", "往", "，", "。"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += kChars[(i * 7 + seed) % 22];
    if (i % 60 == 59) s += "\n";
  }
  return s;
}

struct Novel {
  std::string root;
  std::unique_ptr<filestore::FileStore> fs;
  std::string id;
  filestore::Chapter chapter;  // the chapter the pipeline runs for: the 1000th
  int64_t chapter_index = 0;
  std::vector<std::string> names[6];
};

Novel Build() {
  Novel n;
  n.root = (fsys::temp_directory_path() / ("pipeline-bench-" + util::GenerateID())).string();
  n.fs = std::move(*filestore::FileStore::Open(n.root));
  filestore::Novel novel;
  novel.title = "基准";
  (void)filestore::CreateNovel(*n.fs, novel);
  n.id = novel.id;
  int made = 0;
  for (int v = 0; v < kVolumes; ++v) {
    filestore::Volume vol;
    vol.novel_id = n.id;
    vol.volume_num = v + 1;
    vol.title = "第" + std::to_string(v + 1) + "卷";
    (void)filestore::CreateVolume(*n.fs, vol);
    for (int i = 0; i < kChapters / kVolumes; ++i) {
      filestore::Chapter ch;
      ch.novel_id = n.id;
      ch.volume_id = vol.id;
      ch.title = "第" + std::to_string(++made) + "章";
      ch.content = ChineseText(kCharsPerChapter, i);
      ch.word_count = filestore::CountWords(ch.content);
      (void)filestore::CreateChapter(*n.fs, ch, "");
      if (made == kChapters / 2) {
        n.chapter = ch;
        n.chapter_index = made;
      }
    }
  }
  for (int i = 0; i < kAssets; ++i) {
    filestore::Asset a;
    a.novel_id = n.id;
    int t = i % 6;
    a.type = kTypes[t];
    a.name = std::string(a.type) + std::to_string(i);
    a.description = ChineseText(80, i);
    a.current_status = ChineseText(60, i);
    a.purpose = a.type == "quest" ? ChineseText(20, i) : "";
    a.is_active = true;
    (void)filestore::CreateAsset(*n.fs, a);
    n.names[t].push_back(a.name);
  }
  return n;
}

std::string Quote(const std::string& s) { return util::json::Quote(s); }

// The answers of a model that names five characters (one new), two factions (one new), a new
// location, a new item and three quests.
struct Model {
  const Novel* n = nullptr;
  std::mutex mu;
  Clock::duration in_calls{};

  util::Result<std::string> Answer(const std::vector<ai::ModelMessage>& m, const ai::CallContext& ctx) {
    auto log = ctx.Log();
    const std::string source = log ? log->SourceType : "";
    const std::string& system = m.at(0).Content;
    if (source == "chapter_assets_analyze") {
      std::string chars;
      for (int i = 0; i < 4; ++i) chars += Quote(n->names[i % 2][i]) + ",";
      chars += "\"新角色\"";
      return "```json\n{\"changed_characters\":[" + chars + "],\"factions\":[" + Quote(n->names[2][0]) +
             ",\"新势力\"],\"locations\":[\"新地点\"],\"items\":[\"新道具\"],\"related_quests\":[" +
             "{\"name\":" + Quote(n->names[5][0]) + ",\"progress\":\"推进\"},{\"name\":" + Quote(n->names[5][1]) +
             ",\"progress\":\"推进\"},{\"name\":" + Quote(n->names[5][2]) + ",\"progress\":\"推进\"}]}\n```";
    }
    if (source == "quest_dynamic") {
      return std::string("CURRENT_STATUS_START\n- 状态：进行中\nCURRENT_STATUS_END\n【本章摘要】推进\n") +
             "HISTORICAL_DETAIL_START\n### 本章\n推进了一步\nHISTORICAL_DETAIL_END";
    }
    if (source == "chapter_asset_auto_create" || system.find("人物设定师") != std::string::npos) {
      return std::string(R"({"sub_type":"配角","age":"20","gender":"男","description":"新来的","location":"远方"})");
    }
    return std::string("===CURRENT_STATUS_START===\n- 所在位置：城中\n===CURRENT_STATUS_END===\n【本章摘要】进城\n") +
           "===HISTORY_DETAIL_START===\n进城了。\n===HISTORY_DETAIL_END===";
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::fprintf(stderr, "generating %d chapters and %d assets...\n", kChapters, kAssets);
  Novel n = Build();
  Model model;
  model.n = &n;

  api::AssetPipelineEnv env;
  env.store = n.fs.get();
  env.resolve = [] {
    filestore::AIProvider p;
    p.id = "p";
    p.name = "bench";
    return std::optional<api::AssetPipelineEnv::Choice>(api::AssetPipelineEnv::Choice{p, "m"});
  };
  env.chat = [&](const ai::CallContext& ctx, const filestore::AIProvider&, const std::string&,
                 const std::vector<ai::ModelMessage>& m, const ai::GenerationOptions&) {
    auto t0 = Clock::now();
    auto r = model.Answer(m, ctx);
    std::lock_guard g(model.mu);
    model.in_calls += Clock::now() - t0;
    return r;
  };
  env.render = [](const std::string& key, const util::json::Value&) -> util::Result<std::string> {
    return util::Fail("模板 " + key + " 不存在");
  };
  env.notify_refresh = [](const std::string&, const std::string&) {};
  env.notify_done = [](const std::string&, const std::optional<std::vector<std::string>>&) {};
  api::SetAssetPipelineEnv(env);

  // The run logs every answer and the listings log too; keep them out of the figures.
  std::fflush(stderr);
  FILE* saved = std::freopen("/dev/null", "w", stderr);
  (void)saved;

  const int rounds = 25;
  std::vector<double> run_ms, listing_ms, ratio;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto chapters = filestore::ListChapters(*n.fs, n.id);
    auto assets = filestore::ListAssets(*n.fs, n.id);
    auto t1 = Clock::now();
    if (!chapters || chapters->size() != kChapters || !assets) return 1;

    model.in_calls = {};
    auto t2 = Clock::now();
    api::updateChapterAssets(n.id, n.chapter.content, n.chapter.title, n.chapter_index, n.chapter.id);
    auto t3 = Clock::now();
    double outside = Ms(t3 - t2) - Ms(model.in_calls);

    // The next round creates the same new assets again.
    for (const auto& a : filestore::ListAssets(*n.fs, n.id).value_or(std::vector<filestore::Asset>{})) {
      if (a.name.rfind("新", 0) == 0) (void)filestore::DeleteAsset(*n.fs, n.id, a.id);
    }
    run_ms.push_back(outside);
    listing_ms.push_back(Ms(t1 - t0));
    ratio.push_back(outside / Ms(t1 - t0));
  }
  std::printf(
      "pipeline for chapter %lld of %d with %d assets (5 characters, 2 factions, 1 location, 1 item, 3 quests; "
      "median of %d rounds): run outside the model calls %.2f ms, ListChapters + ListAssets %.2f ms (%.2fx) "
      "(goal <= 2x)\n",
      static_cast<long long>(n.chapter_index), kChapters, kAssets, rounds, Median(run_ms), Median(listing_ms),
      Median(ratio));
  std::error_code ec;
  fsys::remove_all(n.root, ec);
  return 0;
}
