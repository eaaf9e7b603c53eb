// Importing a 10 MB book of 1000 chapters through the file endpoint, beside
// writing the same 1000 chapter texts as plain files.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filestore/chapter_appender.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/capture.h"
#include "support/test_app.h"
#include "util/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChapters = 1000;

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

bool Upload(const std::string& url, const std::string& bytes) {
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "book.txt");
  curl_mime_data(part, bytes.data(), bytes.size());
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

double ImportSeconds(const testing_support::TestApp& app, const std::string& book) {
  filestore::Novel novel;
  novel.title = "导入基准";
  if (!filestore::CreateNovel(*app.store, novel)) return -1;
  auto t0 = Clock::now();
  if (!Upload(app.base_url + "/api/novels/" + novel.id + "/chapters/import-file", book)) return -1;
  // The task refreshes the novel's totals as its last step.
  for (;;) {
    auto n = filestore::GetNovel(*app.store, novel.id);
    if (n && n->actual_chapter_count == kChapters) break;
    if (Clock::now() - t0 > std::chrono::minutes(5)) {
      std::fprintf(stdout, "import not done after 5 minutes (%lld chapters)\n",
                   n ? static_cast<long long>(n->actual_chapter_count) : -1LL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The store's own share: the same chapters appended as the import appends them, without the endpoint and
// the task.
double CreateChapterSeconds(const testing_support::TestApp& app, const std::vector<std::string>& texts) {
  filestore::Novel novel;
  novel.title = "导入基准";
  if (!filestore::CreateNovel(*app.store, novel)) return -1;
  auto t0 = Clock::now();
  filestore::ChapterAppender appender(*app.store, novel.id);
  for (size_t i = 0; i < texts.size(); ++i) {
    filestore::Chapter ch;
    ch.novel_id = novel.id;
    ch.title = "第" + std::to_string(i + 1) + "章";
    ch.content = texts[i];
    ch.status = "imported";
    if (!appender.Add(ch)) return -1;
  }
  if (!appender.Flush()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double PlainWriteSeconds(const std::vector<std::string>& texts) {
  std::string dir = testing_support::MakeTempDir("import-bench-plain");
  auto t0 = Clock::now();
  for (size_t i = 0; i < texts.size(); ++i) {
    std::ofstream f(dir + "/" + std::to_string(i) + ".md", std::ios::binary);
    f.write(texts[i].data(), static_cast<std::streamsize>(texts[i].size()));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  const auto& app = testing_support::StartTestApp();
  std::vector<std::string> texts = ChapterTexts();
  std::string book;
  for (const auto& t : texts) book += t;

  // The machine is shared: the import and the plain writes are taken in turn, and the ratio is the
  // median of the rounds' ratios besides the best time of each.
  constexpr int kRounds = 7;
  double best_import = -1, best_plain = -1, best_create = -1;
  std::vector<double> ratios;
  for (int run = 0; run < kRounds; ++run) {
    double imp;
    {
      // The task logs several lines per chapter; keep them out of the figures' output.
      testing_support::StderrCapture quiet;
      imp = ImportSeconds(app, book);
    }
    double plain = PlainWriteSeconds(texts);
    double create = CreateChapterSeconds(app, texts);
    if (best_create < 0 || create < best_create) best_create = create;
    if (imp < 0) {
      std::fprintf(stdout, "import failed\n");
      return 1;
    }
    if (best_import < 0 || imp < best_import) best_import = imp;
    if (best_plain < 0 || plain < best_plain) best_plain = plain;
    ratios.push_back(imp / plain);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("import of %d chapters (%.1f MB) through the file endpoint: %.3f s; plain writes of the same texts: "
              "%.3f s; ratio of the best %.2fx, median ratio of %d rounds in turn %.2fx (goal <= 4x)\n",
              kChapters, static_cast<double>(book.size()) / 1e6, best_import, best_plain, best_import / best_plain,
              kRounds, ratios[ratios.size() / 2]);
  std::printf("of which the store's chapter creation alone (%d chapters appended): %.3f s\n", kChapters, best_create);
  return 0;
}
