// The chapter-asset pipeline for one chapter of a novel of 2000 chapters and
// 200 assets, against the fake provider answering at once: the run's time
// outside the model calls beside ListChapters + ListAssets of the same novel,
// taken in turns, round after round (goal: within 2x of the two listings).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ai/model/chat_model.h"
#include "ai/prompts/manager.h"
#include "ai/services.h"
#include "ai/background/asset_pipeline.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/volumes.h"
#include "support/fake_provider.h"
#include "util/id.h"
#include "util/json.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// kVolumes has to divide kChapters, because Build makes kChapters / kVolumes chapters in each
// volume (2000 / 10 = 200) and main stops with 1 when the listing does not hold exactly kChapters.
constexpr int kVolumes = 10;
constexpr int kChapters = 2000;
constexpr int kCharsPerChapter = 3000;
constexpr int kAssets = 200;
// The position in this table is the slot used in Novel::names. "character" fills slots 0 and 1, so
// 200 assets give 34 names in each of those and 33 in each other slot. Script picks factions from
// slot 2 and quests from slot 5, so a change of order here must be carried over there.
const char* const kTypes[] = {"character", "character", "faction", "location", "item", "quest"};

// n counts table entries, not bytes: each entry takes 3 bytes in UTF-8, and the line break after
// every 60th comes on top, so 3000 entries give 9000 + 50 = 9050 bytes. The step of 7 shares no
// factor with 22, so the text goes through the whole table before it repeats. Seeds that differ by
// 22 give the same text.
std::string ChineseText(int n, int seed) {
  static const char* kChars[] = {"天", "地", "玄", "黄", "宇", "宙", "洪", "荒", "日", "月", "盈",
                                 "昃", "辰", "宿", "列", "张", "寒", "来", "暑", "往", "，", "。"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += kChars[(i * 7 + seed) % 22];
    if (i % 60 == 59) s += "\n";
  }
  return s;
}

// Owns the store and remembers what the later steps need to refer to. main hands out the bare
// pointer of fs to the services and the pipeline environment, so this object has to outlive both.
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
      // made runs on across the volumes, so titles are numbered through the whole novel, while the
      // seed of the text starts again at 0 in each volume.
      ch.title = "第" + std::to_string(++made) + "章";
      ch.content = ChineseText(kCharsPerChapter, i);
      ch.word_count = filestore::CountWords(ch.content);
      (void)filestore::CreateChapter(*n.fs, ch, "");
      // Holds once, for the last chapter of the fifth volume (5 x 200 = 1000). The copy is taken
      // after CreateChapter, so that it keeps an id filled in by that call; none is set here.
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
    // Gives names such as "character0", "faction2" and "quest5". The running number keeps them
    // distinct, and as they start with the type, the clean-up in main can tell them from the new
    // assets by the first character.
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

using testing_support::ChatScript;
using testing_support::ProviderRequest;

// Gives the text of the first message, whatever its role, or an empty text when there are no
// messages or the content is not a string. The predicates in Script then simply find no marker.
std::string SystemOf(const ProviderRequest& r) {
  const auto& m = r.json["messages"];
  return m.size() > 0 && m[0]["content"].is_string() ? m[0]["content"].get<std::string>() : "";
}
// A request without a limit counts as 0, which matches neither the 1200 nor the 500 that Script
// tests for.
int64_t MaxTokens(const ProviderRequest& r) { return r.json.value("max_tokens", int64_t{0}); }

// The answers of one run: the analysis names five characters (one new), two factions (one new),
// a new location, a new item and three quests.
void Script(testing_support::FakeProvider& p, const Novel& n) {
  std::string chars;
  // Takes from the two character slots in turn: character0, character7, character12, character19.
  // The comma after each is right because the new character always follows.
  for (int i = 0; i < 4; ++i) chars += Quote(n.names[i % 2][i]) + ",";
  chars += "\"新角色\"";
  std::string quests;
  for (int i = 0; i < 3; ++i) {
    quests += std::string(i ? "," : "") + "{\"name\":" + Quote(n.names[5][i]) + ",\"progress\":\"推进\"}";
  }
  // Answers are chosen by a property of the request, not by order of arrival alone. The analysis
  // is known by its token limit of 1200, and its answer is wrapped in a code fence, so the run
  // includes the work of unwrapping it.
  p.EnqueueIf([](const ProviderRequest& r) { return MaxTokens(r) == 1200; },
              ChatScript().Text("```json\n{\"changed_characters\":[" + chars + "],\"factions\":[" +
                                Quote(n.names[2][0]) +
                                ",\"新势力\"],\"locations\":[\"新地点\"],\"items\":[\"新道具\"],"
                                "\"related_quests\":[" +
                                quests + "]}\n```"));
  // One answer for each name the store does not have yet: a character, a faction, a location and
  // an item.
  for (int i = 0; i < 4; ++i) {
    p.EnqueueIf(
        [](const ProviderRequest& r) { return MaxTokens(r) == 500; },
        ChatScript().Text(
            R"({"sub_type":"配角","age":"20","gender":"男","description":"新来的","location":"远方"})"));
  }
  for (int i = 0; i < 5; ++i) {
    p.EnqueueIf(
        [](const ProviderRequest& r) {
          // "HISTORY_DETAIL_START" is not a part of "HISTORICAL_DETAIL_START" nor the other way
          // round, so the character answers and the quest answers below cannot be taken for each
          // other.
          return SystemOf(r).find("HISTORY_DETAIL_START") != std::string::npos;
        },
        ChatScript().Text(
            "===CURRENT_STATUS_START===\n- 所在位置：城中\n===CURRENT_STATUS_END===\n【本章摘要】进城\n"
            "===HISTORY_DETAIL_START===\n进城了。\n===HISTORY_DETAIL_END==="));
  }
  for (int i = 0; i < 3; ++i) {
    p.EnqueueIf(
        [](const ProviderRequest& r) {
          return SystemOf(r).find("HISTORICAL_DETAIL_START") != std::string::npos;
        },
        ChatScript().Text("CURRENT_STATUS_START\n- 状态：进行中\nCURRENT_STATUS_END\n【本章摘要】推进\n"
                          "HISTORICAL_DETAIL_START\n### 本章\n推进了一步\nHISTORICAL_DETAIL_END"));
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's rounds keep their order. It needs at least one value; for an
// even count it gives the upper of the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::fprintf(stderr, "generating %d chapters and %d assets...\n", kChapters, kAssets);
  Novel n = Build();
  testing_support::FakeProvider fake;
  ai::Services services(n.fs.get());
  filestore::AIProvider provider;
  provider.name = "bench";
  provider.baseUrl = fake.BaseURL();
  provider.apiKey = "sk-bench";
  filestore::AIModel m;
  m.name = "fake-model";
  provider.models = std::vector<filestore::AIModel>{m};
  (void)filestore::CreateProvider(*n.fs, provider);

  // Guards in_calls and calls while the chat callback runs, in case calls come from several
  // threads. The round loop resets and reads both without it, which relies on no call being in
  // flight before or after updateChapterAssets.
  std::mutex mu;
  Clock::duration in_calls{};
  size_t calls = 0;
  ai::AssetPipelineEnv env;
  env.store = n.fs.get();
  env.resolve = [&] {
    return std::optional<ai::AssetPipelineEnv::Choice>(
        ai::AssetPipelineEnv::Choice{provider, "fake-model"});
  };
  // Wraps the real client call to sum up the time spent in it. Time and count are taken before the
  // result is looked at, so a failed call is counted as well.
  env.chat = [&](const ai::CallContext& ctx, const filestore::AIProvider& p, const std::string& model,
                 const std::vector<ai::ModelMessage>& msgs,
                 const ai::GenerationOptions& opts) -> util::Result<std::string> {
    auto t0 = Clock::now();
    auto r = services.SyncChat(ctx, p, model, msgs, &opts);
    std::lock_guard g(mu);
    in_calls += Clock::now() - t0;
    ++calls;
    if (!r) return util::Fail(r.error());
    return r->Content;
  };
  (void)ai::prompts::InitDefaultManagerFromEmbed();
  // Renders with the default prompt manager, which is why that manager is set up just before.
  env.render = [](const std::string& key, const util::json::Value& data) {
    return ai::prompts::RenderDefault(key, data);
  };
  env.notify_refresh = [](const std::string&, const std::string&) {};
  env.notify_done = [](const std::string&, const std::optional<std::vector<std::string>>&) {};

  // The run logs every answer and the listings log too; keep them out of the figures.
  std::fflush(stderr);
  // stderr stays redirected until the process ends, so everything reported from here on goes to
  // stdout.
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

    // The answers are used up by a run and are queued anew each round, between the two timed
    // stretches so that neither includes it.
    Script(fake, n);
    in_calls = {};
    calls = 0;
    auto t2 = Clock::now();
    ai::updateChapterAssets(env, n.id, n.chapter.content, n.chapter.title, n.chapter_index, n.chapter.id);
    auto t3 = Clock::now();
    // What remains is the pipeline's own work: a run of 50 ms with 30 ms summed in the calls
    // counts as 20 ms.
    double outside = Ms(t3 - t2) - Ms(in_calls);
    // 1 analysis + 4 new assets + 5 characters + 3 quests = 13. With another count, or with
    // answers left over, the run took a different path and its time could not be compared with the
    // other rounds.
    if (calls != 13 || fake.Queued() != 0) {
      std::printf("round %d: %zu model calls, %zu scripts left\n", i, calls, fake.Queued());
      return 1;
    }

    // The next round creates the same new assets again.
    for (const auto& a : filestore::ListAssets(*n.fs, n.id).value_or(std::vector<filestore::Asset>{})) {
      if (a.name.rfind("新", 0) == 0) (void)filestore::DeleteAsset(*n.fs, n.id, a.id);
    }
    run_ms.push_back(outside);
    listing_ms.push_back(Ms(t1 - t0));
    // The ratio is formed within the round, from two stretches measured close together, so a slow
    // spell of the machine weighs on both sides. The median of these ratios need not equal the
    // ratio of the two medians.
    ratio.push_back(outside / Ms(t1 - t0));
  }
  std::printf(
      "pipeline for chapter %lld of %d with %d assets (5 characters, 2 factions, 1 location, 1 item, 3 "
      "quests; "
      "median of %d rounds): run outside the model calls %.2f ms, ListChapters + ListAssets %.2f ms (%.2fx) "
      "(goal <= 2x; %d model calls a run, timed apart)\n",
      static_cast<long long>(n.chapter_index), kChapters, kAssets, rounds, Median(run_ms), Median(listing_ms),
      Median(ratio), 13);
  // The services work on the store in this folder, so they are stopped before it is deleted. The
  // error code keeps a failed deletion from throwing.
  services.Stop();
  std::error_code ec;
  fsys::remove_all(n.root, ec);
  return 0;
}
