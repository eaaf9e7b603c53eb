// The process log's writers: whole lines from many threads at once.
#include "util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace {

TEST(ProcessLog, ConcurrentLinesArriveWholeAndEachOnce) {
  const int kThreads = 8, kLines = 500;
  testing_support::StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    // `kLines` needs no capture, being a constant.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths, some long enough to need several writes' worth of room.
        util::LogLine("line " + std::to_string(t) + "-" + std::to_string(i) + " " + std::string(i % 7 * 300, 'x'));
      }
    });
  }
  // All writers must be done before the capture is read, or the totals below would fall short.
  for (auto& th : threads) th.join();

  std::map<std::string, int> seen;
  std::istringstream in(cap.Text());
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) {
    ++count;
    // "YYYY/MM/DD hh:mm:ss line T-I xxx..."
    ASSERT_GE(line.size(), 25u) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[19], ' ');
    std::string rest = line.substr(20);
    ASSERT_TRUE(rest.starts_with("line ")) << line.substr(0, 80);
    size_t space = rest.find(' ', 5);
    std::string key = rest.substr(5, space - 5);
    int i = std::stoi(key.substr(key.find('-') + 1));
    EXPECT_EQ(rest.size() - space - 1, static_cast<size_t>(i % 7 * 300)) << key;
    ++seen[key];
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  // Both totals are needed: one line lost and another written twice would still count 4000, but
  // leave only 3999 keys.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(ProcessLog, LineEndsAreNotDoubled) {
  testing_support::StderrCapture cap;
  util::LogLine("with end\n");
  util::LogLine("without end");
  std::string text = cap.Text();
  EXPECT_TRUE(text.ends_with(" with end\n") || text.find(" with end\n") != std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" without end\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(ProcessLog, NowLocalHasTheMachinesOffset) {
  util::Time a = util::NowLocal();
  EXPECT_EQ(a.Offset(), util::LocalOffsetAt(a.Unix()));
  util::Time b = util::Time::Now();
  EXPECT_LE(a.Unix(), b.Unix());
  // The clock may pass into the next second between the two calls.
  EXPECT_LE(b.Unix() - a.Unix(), 1);
}

}  // namespace

TEST(ProcessLog, DeferredLinesWaitForTheOutermostScope) {
  testing_support::StderrCapture cap;
  {
    util::DeferLogScope outer;
    util::LogLine("first");
    {
      util::DeferLogScope inner;
      util::Logf("second {}", 2);
    }
    EXPECT_EQ(cap.Text(), "") << "an inner scope's end writes nothing";
    // Another thread's lines are not held.
    std::thread([] { util::LogLine("elsewhere"); }).join();
    // Found while `outer` is still open, so the hold covers only the thread that opened the scope.
    EXPECT_NE(cap.Text().find(" elsewhere\n"), std::string::npos);
    util::LogLine("third\n");
  }
  std::string text = cap.Text();
  // Each position is that of the space after the 19-character time stamp, so `second - 19` below
  // is where its line starts.
  size_t first = text.find(" first\n"), second = text.find(" second 2\n"), third = text.find(" third\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Three held lines and the other thread's one; the newline given with "third" adds no empty
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  // Each held line keeps its own time stamp prefix.
  EXPECT_EQ(text.substr(second - 19, 20).find_first_of("/"), 4u) << text;
}
