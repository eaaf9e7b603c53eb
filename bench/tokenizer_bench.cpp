// Byte-pair counting of 10 MB of mixed Chinese and English text with each
// encoding, on one thread, against the npm tokenizers counting the same text in
// the same run (bench/tokenizer_peers.js installs them into the npm cache).
//
//   ./build/tokenizer_bench   (MB=10 RUNS=3 PEERS=0 to leave the peers out, QUILLORY_NPM_CACHE=~/.cache/quillory/npm)
//
// Prints our MB/s and count per encoding, then each peer's MB/s and count, whether the
// count equals ours, and our speed as a multiple of the peer's. The rule-based
// estimate's speed closes the report.
//
//   ./build/tokenizer_bench FILE...   (ROUNDS=7 MB=4 REPEAT=n ENCODINGS=cl100k_base,o200k_base)
//
// Counts each file on its own (repeated whole until it holds MB megabytes, or REPEAT
// times), in alternating rounds: one count of ours, one of the native approximate
// counter of @anysphere/tiktoken-node, ours again, and so on, in the same run. Prints the
// median MB/s of each side, our speed as a multiple of the peer's, and whether our count
// equals tiktoken's. bench/texts/ holds a few texts of each kind: classical Chinese
// poetry, English mail, a technical Markdown document.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // The product wraps modulo 2^64, which is well defined for unsigned integers and is part of
    // the generator's step.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 31 bits of the state. The low bits of a generator with a power-of-two modulus
    // repeat after short periods, and the remainder taken in Below would expose them.
    return static_cast<uint32_t>(s >> 33);
  }
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  size_t Below(size_t n) { return Next() % n; }
};

// Splits text into characters by lead byte alone: "的" starts with 0xE7, so three bytes are taken
// together. Nothing is validated; a stray continuation byte becomes an entry of its own, and
// substr shortens a sequence cut off at the end.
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
  // The fixed seed makes the text depend on the requested size alone, so counts from different
  // runs can be compared. Adding, removing or reordering calls of Below changes all the text after
  // them.
  Rng rng{20241216};
  std::string out;
  // The size is checked only between sentences, so the text may run past the request. The longest
  // sentence has 4 clauses of 16 items of at most 8 bytes plus a 3-byte mark, 524 bytes, and a
  // paragraph break adds 2, so 1024 spare bytes avoid a reallocation.
  out.reserve(bytes + 1024);
  while (out.size() < bytes) {
    if (rng.Below(4) == 0) {  // an English sentence
      size_t n = 5 + rng.Below(12);
      for (size_t i = 0; i < n; ++i) {
        std::string w = words[rng.Below(nwords)];
        // The cast to unsigned char is required: toupper is undefined for negative values other
        // than EOF, and char may be signed.
        if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += w;
        out += i + 1 == n ? ". " : (rng.Below(8) == 0 ? ", " : " ");
      }
    } else {  // a Chinese sentence of clauses
      size_t clauses = 1 + rng.Below(4);
      for (size_t c = 0; c < clauses; ++c) {
        size_t n = 3 + rng.Below(14);
        for (size_t i = 0; i < n; ++i) {
          // Of the 40 values, 0 gives an English word and 1 a number below 3000; the other 38 give
          // a Chinese character, about 95 in 100 items.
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

// Returns the shortest run, because other load on the machine can only lengthen a run. It needs at
// least one run: otherwise f is never called and the starting 1e30 comes back.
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

// Takes the vector by value, so sorting leaves the caller's rounds in order. An even count gives
// the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// node bench/tokenizer_peers.js --serve, answering one request line with one line.
class PeerProcess {
 public:
  // Makes two pipes, "in" for the child's standard input and "out" for its standard output. A true
  // result means that the fork and both streams worked, not that node was found, since execlp
  // fails only in the child.
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // After dup2 the child needs none of the original descriptors. If it kept in[1], it would
      // hold its own input open and never see the end of it.
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("node", "node", QUILLORY_SOURCE_DIR "/bench/tokenizer_peers.js", "--serve", nullptr);
      // Reached only if execlp failed. _exit leaves without flushing the stdio buffers copied from
      // the parent, which would print pending output twice.
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, fgets in Ask would not see
    // end of file after the child ended.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return to_ && from_;
  }
  ~PeerProcess() {
    // Closing the request stream first gives the child its end of input; waitpid then blocks until
    // the child exits. A peer that was never started has null streams and a pid of -1, so nothing
    // happens.
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  nlohmann::json Ask(const nlohmann::json& request) {
    // dump without an indent escapes newlines inside strings, so the one added here marks the end
    // of the request.
    std::string line = request.dump() + "\n";
    fputs(line.c_str(), to_);
    // Without the flush the request could stay in the stdio buffer while both processes wait for
    // each other.
    fflush(to_);
    std::string answer;
    char buf[4096];
    // An answer longer than the buffer arrives in pieces of up to 4095 bytes, joined until the
    // newline or end of file. There is no timeout.
    while (fgets(buf, sizeof(buf), from_)) {
      answer += buf;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    // With exceptions off, an empty or malformed answer becomes a discarded value, which callers
    // detect with is_object.
    return nlohmann::json::parse(answer, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Measures each named file by itself, keeping one peer process for all of them so that node's
// start is paid once. An unreadable file is reported and passed over; only a failed peer start
// returns 1.
int CountFiles(int argc, char** argv) {
  const char* mb_env = std::getenv("MB");
  const char* rounds_env = std::getenv("ROUNDS");
  const char* repeat_env = std::getenv("REPEAT");
  const double mb = mb_env ? std::strtod(mb_env, nullptr) : 4;
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 7;
  const bool peers = !(std::getenv("PEERS") && std::string(std::getenv("PEERS")) == "0");
  PeerProcess peer;
  if (peers && !peer.Start()) {
    std::printf("cannot start node\n");
    return 1;
  }
  std::printf("%d alternating rounds per text and encoding, one thread; MB/s is the median of the rounds\n", rounds);
  std::printf("%-14s %7s %-12s %9s %9s %7s %11s %11s %6s\n", "text", "MB", "encoding", "ours", "native", "ratio",
              "ours", "native", "exact");
  for (int a = 1; a < argc; ++a) {
    auto body = util::ReadFile(argv[a]);
    // An empty file must be turned away here, because the loop that repeats the body up to MB
    // megabytes would never end.
    if (!body || body->empty()) {
      std::printf("%s: cannot read\n", argv[a]);
      continue;
    }
    std::string text;
    int copies = 0;
    // REPEAT takes precedence over MB. Without it whole copies are added until the size is
    // reached: a 1.5 MB file with MB=4 gives 3 copies, 4.5 MB.
    if (repeat_env) {
      for (int i = std::max(1, std::atoi(repeat_env)); i > 0; --i, ++copies) text += *body;
    } else {
      while (text.size() < mb * 1e6) {
        text += *body;
        ++copies;
      }
    }
    const double megabytes = static_cast<double>(text.size()) / 1e6;
    // The peer gets the text by path rather than through the pipe. The process id and the
    // argument's index keep names apart between simultaneous runs and between files.
    std::string file = (std::filesystem::temp_directory_path() /
                        ("quillory-tokenizer-bench-" + std::to_string(getpid()) + "-" + std::to_string(a) + ".txt"))
                           .string();
    if (peers && !util::WriteFileAtomic(file, text, 0600)) {
      std::printf("%s: cannot write %s\n", argv[a], file.c_str());
      continue;
    }
    std::string label = std::filesystem::path(argv[a]).filename().string() + "x" + std::to_string(copies);
    for (const char* name : {"cl100k_base", "o200k_base", "p50k_base"}) {
      // A plain substring test, so the separator in ENCODINGS does not matter.
      if (const char* only = std::getenv("ENCODINGS"); only && !std::strstr(only, name)) continue;
      auto enc = ai::tokenizer::GetEncoding(name);
      if (!enc) {
        std::printf("%-14s %s skipped: %s\n", label.c_str(), name, enc.error().message.c_str());
        continue;
      }
      (*enc)->Count(text);  // warm up
      std::vector<double> ours, theirs;
      int64_t count = 0, peer_count = -1;
      std::string skipped;
      for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        count = (*enc)->Count(text);
        ours.push_back(megabytes / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Once the peer has skipped this encoding it is not asked again, but our own rounds go on.
        if (!peers || !skipped.empty()) continue;
        auto got = peer.Ask({{"file", file}, {"peer", "tiktoken-node"}, {"encoding", name}});
        if (!got.is_object() || got.contains("skipped")) {
          skipped = got.is_object() ? got.value("skipped", "") : "no answer";
          continue;
        }
        // The time is the one the peer reports, not a clock around Ask, so the trip through the
        // pipe is not charged to it here.
        theirs.push_back(megabytes / got.value("secs", 1.0));
        peer_count = got.value("count", int64_t{-1});
      }
      std::string exact = "-";
      if (peers) {
        // A different peer supplies the reference count, asked once after the timed rounds because
        // its speed is not used. Without a count in the answer the column stays "-".
        auto ref = peer.Ask({{"file", file}, {"peer", "tiktoken"}, {"encoding", name}});
        if (ref.is_object() && ref.contains("count")) exact = ref.value("count", int64_t{-1}) == count ? "yes" : "NO";
      }
      double o = Median(ours);
      if (theirs.empty()) {
        std::printf("%-14s %7.2f %-12s %9.1f %9s %7s %11lld %11s %6s\n", label.c_str(), megabytes, name, o, "-", "-",
                    static_cast<long long>(count), "-", exact.c_str());
      } else {
        double t = Median(theirs);
        std::printf("%-14s %7.2f %-12s %9.1f %9.1f %6.2fx %11lld %11lld %6s\n", label.c_str(), megabytes, name, o, t,
                    o / t, static_cast<long long>(count), static_cast<long long>(peer_count), exact.c_str());
      }
      std::fflush(stdout);
    }
    if (peers) std::filesystem::remove(file);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return CountFiles(argc, argv);
  const char* mb_env = std::getenv("MB");
  const char* runs_env = std::getenv("RUNS");
  // Read as a whole number, unlike in CountFiles, where MB may be a fraction.
  const size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 10;
  const int runs = runs_env ? std::atoi(runs_env) : 3;
  const std::string text = MixedText(mb * 1000 * 1000);
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  std::printf("text: %.2f MB of mixed Chinese and English, best of %d runs, one thread\n", megabytes, runs);

  const char* encodings[] = {"cl100k_base", "o200k_base", "p50k_base"};
  // Speed and count by encoding, kept for the comparison with the peers below. An encoding that
  // could not be loaded has no entry.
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
  // The single quotes keep a path with spaces as one argument for the shell that popen starts.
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
  // pclose waits for node to end, so the text file is removed only after its reader is done. A
  // non-zero status is reported, and the lines already received are still printed.
  int rc = pclose(p);
  std::filesystem::remove(file);
  if (rc != 0) std::printf("peers: node exited with %d\n", rc);

  std::printf("%-12s %-14s %10s %12s %6s %8s\n", "encoding", "peer", "MB/s", "tokens", "same", "ours/it");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    // A last line without a newline runs to the end of the output; pos then passes the size and
    // ends the loop.
    if (eol == std::string::npos) eol = out.size();
    auto line = nlohmann::json::parse(out.substr(pos, eol - pos), nullptr, false);
    pos = eol + 1;
    // Blank lines and anything else that is not a JSON object are passed over.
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
    // With no figures of ours for this encoding, the row ends after the peer's own speed and
    // count.
    if (it == ours.end()) {
      std::printf("%-12s %-14s %10.1f %12lld\n", enc.c_str(), peer.c_str(), mbps, static_cast<long long>(count));
      continue;
    }
    // The last column divides our speed by the peer's: 120 MB/s against 40 prints 3.00x.
    std::printf("%-12s %-14s %10.1f %12lld %6s %7.2fx\n", enc.c_str(), peer.c_str(), mbps,
                static_cast<long long>(count), count == it->second.second ? "yes" : "no", it->second.first / mbps);
  }
  return 0;
}
