// Byte-pair counting of 10 MB of mixed Chinese and English text with each
// encoding, on one thread, against the npm tokenizers counting the same text in
// the same run (bench/tokenizer_peers.js installs them into the npm cache).
//
//   ./build/tokenizer_bench   (MB=10 RUNS=3 PEERS=0 to leave the peers out, QUILLORY_NPM_CACHE=~/.cache/quillory/npm)
//
// Prints our MB/s and count per encoding, then each peer's MB/s and count, whether the
// count equals ours, and our speed as a multiple of the peer's. The rule-based
// estimate's speed closes the report.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/tokenizer/bpe.h"
#include "ai/tokenizer/tokenizer.h"
#include "util/fileio.h"

namespace {

// A small deterministic generator, so every run counts the same text.
struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  size_t Below(size_t n) { return Next() % n; }
};

std::vector<std::string> Chars(const std::string& utf8) {
  std::vector<std::string> out;
  for (size_t i = 0; i < utf8.size();) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    out.push_back(utf8.substr(i, n));
    i += n;
  }
  return out;
}

// Paragraphs of Chinese sentences with English words, names and numbers among them, and
// English sentences; about half the characters are Chinese.
std::string MixedText(size_t bytes) {
  const auto han = Chars(
      "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后"
      "小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长"
      "知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最"
      "间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市"
      "眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计"
      "林雨城夜风雪剑光影梦云月灯窗街楼桥河湖岸花草树叶鸟鱼石墙门院府宫殿阁塔寺庙山谷峰崖洞林森野田园");
  const auto punct = Chars("，，，。。！？；：、“”");
  const char* words[] = {"the", "rain", "kept", "falling", "on", "old", "town", "she", "said", "nothing",
                         "model", "token", "chapter", "story", "light", "window", "night", "city", "river",
                         "and", "of", "to", "in", "it", "was", "with", "for", "as", "his", "her", "they",
                         "GPT-4o", "OpenAI", "Python", "JSON", "API", "v1.2", "iPhone", "Shanghai", "Beijing"};
  const size_t nwords = sizeof(words) / sizeof(words[0]);
  Rng rng{20241216};
  std::string out;
  out.reserve(bytes + 1024);
  while (out.size() < bytes) {
    if (rng.Below(4) == 0) {  // an English sentence
      size_t n = 5 + rng.Below(12);
      for (size_t i = 0; i < n; ++i) {
        std::string w = words[rng.Below(nwords)];
        if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += w;
        out += i + 1 == n ? ". " : (rng.Below(8) == 0 ? ", " : " ");
      }
    } else {  // a Chinese sentence of clauses
      size_t clauses = 1 + rng.Below(4);
      for (size_t c = 0; c < clauses; ++c) {
        size_t n = 3 + rng.Below(14);
        for (size_t i = 0; i < n; ++i) {
          size_t r = rng.Below(40);
          if (r == 0) {
            out += words[rng.Below(nwords)];
          } else if (r == 1) {
            out += std::to_string(rng.Below(3000));
          } else {
            out += han[rng.Below(han.size())];
          }
        }
        out += c + 1 == clauses ? punct[7 + rng.Below(4)] : punct[rng.Below(7)];
      }
    }
    if (rng.Below(6) == 0) out += "\n\n";
  }
  return out;
}

template <class F>
double BestSeconds(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("MB");
  const char* runs_env = std::getenv("RUNS");
  const size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 10;
  const int runs = runs_env ? std::atoi(runs_env) : 3;
  const std::string text = MixedText(mb * 1000 * 1000);
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  std::printf("text: %.2f MB of mixed Chinese and English, best of %d runs, one thread\n", megabytes, runs);

  const char* encodings[] = {"cl100k_base", "o200k_base", "p50k_base"};
  std::map<std::string, std::pair<double, int64_t>> ours;
  for (const char* name : encodings) {
    auto enc = ai::tokenizer::GetEncoding(name);
    if (!enc) {
      std::printf("%-12s skipped: %s\n", name, enc.error().message.c_str());
      continue;
    }
    int64_t count = 0;
    double secs = BestSeconds(runs, [&] { count = (*enc)->Count(text); });
    ours[name] = {megabytes / secs, count};
    std::printf("%-12s ours %8.1f MB/s  %10lld tokens\n", name, megabytes / secs, static_cast<long long>(count));
  }
  int64_t estimate = 0;
  double est_secs = BestSeconds(runs, [&] { estimate = ai::tokenizer::EstimateTokens(text); });
  std::printf("estimate     ours %8.1f MB/s  %10lld tokens (rule-based)\n", megabytes / est_secs,
              static_cast<long long>(estimate));

  // The peers, on the same text.
  if (const char* peers = std::getenv("PEERS"); peers && std::string(peers) == "0") return 0;
  std::string file = (std::filesystem::temp_directory_path() / ("quillory-tokenizer-bench-" +
                                                                 std::to_string(getpid()) + ".txt"))
                         .string();
  if (!util::WriteFileAtomic(file, text, 0600)) {
    std::printf("peers skipped: cannot write %s\n", file.c_str());
    return 0;
  }
  std::string cmd = "node '" QUILLORY_SOURCE_DIR "/bench/tokenizer_peers.js' '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    std::printf("peers skipped: cannot run node\n");
    std::filesystem::remove(file);
    return 0;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  std::filesystem::remove(file);
  if (rc != 0) std::printf("peers: node exited with %d\n", rc);

  std::printf("%-12s %-14s %10s %12s %6s %8s\n", "encoding", "peer", "MB/s", "tokens", "same", "ours/it");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    auto line = nlohmann::json::parse(out.substr(pos, eol - pos), nullptr, false);
    pos = eol + 1;
    if (!line.is_object()) continue;
    std::string peer = line.value("peer", "");
    if (line.contains("skipped")) {
      std::printf("%-12s %-14s skipped: %s\n", "", peer.c_str(), line.value("skipped", "").c_str());
      continue;
    }
    std::string enc = line.value("encoding", "");
    double mbps = line.value("mbps", 0.0);
    int64_t count = line.value("count", int64_t{0});
    auto it = ours.find(enc);
    if (it == ours.end()) {
      std::printf("%-12s %-14s %10.1f %12lld\n", enc.c_str(), peer.c_str(), mbps, static_cast<long long>(count));
      continue;
    }
    std::printf("%-12s %-14s %10.1f %12lld %6s %7.2fx\n", enc.c_str(), peer.c_str(), mbps,
                static_cast<long long>(count), count == it->second.second ? "yes" : "no", it->second.first / mbps);
  }
  return 0;
}
