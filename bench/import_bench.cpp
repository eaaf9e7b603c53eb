// Importing a 10 MB book of 1000 chapters through the file endpoint, beside
// plain system calls that write the same layout with the same syncs, and
// beside writing the same 1000 chapter texts as plain files.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/memory.h"
#include "filestore/chapter_appender.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The novels made by the rounds, removed at the end.
std::vector<std::string> g_novels;

constexpr int kChapters = 1000;
// Chapters the import writes between two syncs.
constexpr size_t kRun = 32;

std::vector<std::string> ChapterTexts() {
  const std::string sentence = "山门前风起云涌，众人屏息凝神，只听远处钟声悠悠传来。";  // 26 Han characters
  std::vector<std::string> out;
  for (int i = 1; i <= kChapters; ++i) {
    std::string t = "第" + std::to_string(i) + "章 风起云涌\n";
    while (t.size() < 10 * 1000) t += sentence + (t.size() % 600 < 80 ? "\n" : "");
    t += "\n";
    out.push_back(std::move(t));
  }
  return out;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The book is read from the caller's buffer as curl sends it, without a copy of its own.
struct Source {
  const std::string* bytes;
  size_t at = 0;
};
size_t ReadBook(char* out, size_t size, size_t n, void* arg) {
  auto* src = static_cast<Source*>(arg);
  size_t take = std::min(size * n, src->bytes->size() - src->at);
  std::memcpy(out, src->bytes->data() + src->at, take);
  src->at += take;
  return take;
}
int SeekBook(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<Source*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->bytes->size()) return CURL_SEEKFUNC_FAIL;
  src->at = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool Upload(const std::string& url, const std::string& bytes) {
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "book.txt");
  Source src{&bytes};
  curl_mime_data_cb(part, static_cast<curl_off_t>(bytes.size()), ReadBook, SeekBook, nullptr, &src);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  // No "Expect: 100-continue" (a browser sends none): curl would otherwise wait a second for it.
  struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (!ok || status != 200) std::fprintf(stdout, "upload answered %ld\n", status);
  return ok && status == 200;
}

// The whole import, from the upload's start to the novel's refreshed totals; `answered` gets the time
// until the upload was answered (sent, read, decoded).
double ImportSeconds(const testing_support::TestApp& app, const std::string& book, double* answered) {
  filestore::Novel novel;
  novel.title = "导入基准";
  if (!filestore::CreateNovel(*app.store, novel)) return -1;
  g_novels.push_back(novel.id);
  auto t0 = Clock::now();
  if (!Upload(app.base_url + "/api/novels/" + novel.id + "/chapters/import-file", book)) return -1;
  if (answered) *answered = std::chrono::duration<double>(Clock::now() - t0).count();
  // The task refreshes the novel's totals as its last step.
  for (;;) {
    auto n = filestore::GetNovel(*app.store, novel.id);
    if (n && n->actual_chapter_count == kChapters) break;
    if (Clock::now() - t0 > std::chrono::minutes(5)) {
      std::fprintf(stdout, "import not done after 5 minutes (%lld chapters)\n",
                   n ? static_cast<long long>(n->actual_chapter_count) : -1LL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The store's own share: the same chapters appended in runs as the import appends them, without the
// endpoint and the task.
double CreateChapterSeconds(const testing_support::TestApp& app, const std::vector<std::string>& texts) {
  filestore::Novel novel;
  novel.title = "导入基准";
  if (!filestore::CreateNovel(*app.store, novel)) return -1;
  g_novels.push_back(novel.id);
  auto t0 = Clock::now();
  filestore::ChapterAppender appender(*app.store, novel.id);
  std::vector<filestore::Chapter> run;
  for (size_t i = 0; i < texts.size(); ++i) {
    filestore::Chapter ch;
    ch.novel_id = novel.id;
    ch.title = "第" + std::to_string(i + 1) + "章";
    ch.content = texts[i];
    ch.status = "imported";
    run.push_back(std::move(ch));
    if (run.size() == kRun || i + 1 == texts.size()) {
      util::Status error;
      if (appender.AddRun(run, error) != run.size()) return -1;
      run.clear();
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double PlainWriteSeconds(const std::vector<std::string>& texts) {
  testing_support::TempDir tmp("import-bench-plain");  // removed after the figure is taken
  const std::string& dir = tmp.path();
  auto t0 = Clock::now();
  for (size_t i = 0; i < texts.size(); ++i) {
    std::ofstream f(dir + "/" + std::to_string(i) + ".md", std::ios::binary);
    f.write(texts[i].data(), static_cast<std::streamsize>(texts[i].size()));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What the import writes, in plain system calls: per chapter its folder, its "snapshots" folder and
// "content.md" (a front matter and the text) through a temporary file renamed into place. Per run
// of chapters, as the import does: every file written and its write-back started first, then each
// synced and renamed, then each chapter folder and the chapters folder synced once, and the
// volume's order written (and synced, with its folder) after them.
bool WriteStarted(const std::string& tmp, const std::string& data, int& fd) {
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return ok;
}

bool SyncAndRename(int fd, const std::string& tmp, const std::string& path) {
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ::rename(tmp.c_str(), path.c_str()) == 0 && ok;
}

bool WriteWhole(const std::string& path, const std::string& data) {
  int fd = -1;
  std::string tmp = path + ".tmp";
  bool ok = WriteStarted(tmp, data, fd);
  if (fd < 0) return false;
  return SyncAndRename(fd, tmp, path) && ok;
}

bool SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

double PlainLayoutSeconds(const std::vector<std::string>& texts) {
  testing_support::TempDir tmp("import-bench-layout");  // removed after the figure is taken
  const std::string& root = tmp.path();
  const std::string front = "---\nid: 00000000-0000-0000-0000-000000000000\nnovel_id: "
                            "00000000-0000-0000-0000-000000000000\nvolume_id: 00000000-0000-0000-0000-000000000000\n"
                            "title: 第1章 风起云涌\nsummary: \"\"\nstatus: imported\nword_count: 3400\nindex: 1\n"
                            "created_at: 2026-01-01T00:00:00.000000000Z\nupdated_at: 2026-01-01T00:00:00.000000000Z\n---\n";
  auto t0 = Clock::now();
  std::string chapters = root + "/chapters";
  if (::mkdir(chapters.c_str(), 0755) != 0 || !SyncDir(root)) return -1;
  std::string order = "---\nchapter_orders:\n";
  for (size_t first = 0; first < texts.size(); first += kRun) {
    const size_t end = std::min(texts.size(), first + kRun);
    std::vector<int> fds;
    for (size_t i = first; i < end; ++i) {
      std::string dir = chapters + "/" + std::to_string(i);
      if (::mkdir(dir.c_str(), 0755) != 0 || ::mkdir((dir + "/snapshots").c_str(), 0755) != 0) return -1;
      int fd = -1;
      if (!WriteStarted(dir + "/content.md.tmp", front + texts[i], fd)) return -1;
      fds.push_back(fd);
    }
    for (size_t i = first; i < end; ++i) {
      std::string dir = chapters + "/" + std::to_string(i);
      if (!SyncAndRename(fds[i - first], dir + "/content.md.tmp", dir + "/content.md")) return -1;
    }
    for (size_t i = first; i < end; ++i) {
      if (!SyncDir(chapters + "/" + std::to_string(i))) return -1;
      order += "  - 00000000-0000-0000-0000-" + std::to_string(100000000000 + i) + "\n";
    }
    if (!SyncDir(chapters)) return -1;
    if (!WriteWhole(root + "/meta.md", order + "---\n") || !SyncDir(root)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sends this process's stderr to /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  api::LimitAllocatorRetention();  // as the server sets it at start-up
  const auto& app = testing_support::StartTestApp();
  std::vector<std::string> texts = ChapterTexts();
  std::string book;
  for (const auto& t : texts) book += t;

  // The machine is shared: the import and the plain writes are taken in turn, and the ratios are the
  // medians of the rounds' ratios besides the best time of each. IMPORT_BENCH_ROUNDS sets the rounds.
  const char* rounds_env = std::getenv("IMPORT_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 7;
  double best_import = -1, best_plain = -1, best_create = -1, best_layout = -1, best_after = -1;
  std::vector<double> ratios, layout_ratios, after_ratios, answers;
  auto keep_best = [](double& best, double v) {
    if (best < 0 || v < best) best = v;
  };
  for (int run = 0; run < rounds; ++run) {
    double imp, answered = 0;
    {
      // The task logs several lines per chapter; they go to /dev/null, out of the figures' output
      // and off the disk that the import syncs.
      QuietStderr quiet;
      imp = ImportSeconds(app, book, &answered);
    }
    double layout = PlainLayoutSeconds(texts);
    double plain = PlainWriteSeconds(texts);
    double create = CreateChapterSeconds(app, texts);
    if (imp < 0 || layout < 0 || create < 0) {
      std::fprintf(stdout, "%s failed\n", imp < 0 ? "import" : layout < 0 ? "plain layout writes" : "appending");
      return 1;
    }
    keep_best(best_import, imp);
    keep_best(best_plain, plain);
    keep_best(best_layout, layout);
    keep_best(best_create, create);
    keep_best(best_after, imp - answered);
    answers.push_back(answered);
    ratios.push_back(imp / plain);
    layout_ratios.push_back(imp / layout);
    after_ratios.push_back((imp - answered) / layout);
  }
  std::printf("import of %d chapters (%.1f MB) through the file endpoint: %.3f s; the same layout in plain system "
              "calls with the same syncs (runs of %zu chapters): %.3f s; ratio of the best %.2fx, median ratio of "
              "%d rounds in turn %.2fx (goal <= 1.5x)\n",
              kChapters, static_cast<double>(book.size()) / 1e6, best_import, kRun, best_layout,
              best_import / best_layout, rounds, Median(layout_ratios));
  std::printf("of which the upload until answered (sent over loopback, read, decoded): median %.3f s; from the answer "
              "on: %.3f s, ratio to the plain layout of the best %.2fx, median %.2fx\n",
              Median(answers), best_after, best_after / best_layout, Median(after_ratios));
  std::printf("the store's chapter creation alone (%d chapters appended in runs of %zu): %.3f s, %.2fx the plain "
              "layout\n",
              kChapters, kRun, best_create, best_create / best_layout);
  std::printf("old figure, beside single plain writes of the same texts (%.3f s): ratio of the best %.2fx, median "
              "%.2fx\n",
              best_plain, best_import / best_plain, Median(ratios));
  testing_support::StopTestAppEngine();  // joins the finished import tasks
  for (const auto& id : g_novels) (void)filestore::DeleteNovel(*app.store, id);
  return 0;
}
