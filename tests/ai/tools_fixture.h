#pragma once
// A temporary data folder with one novel, the store view the tools reach it
// through, and helpers to run a tool on an arguments text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ai/tools/store.h"
#include "filestore/chapters.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace ai::tools::testing {

class ToolTest : public testing_support::NovelTest {
 protected:
  void SetUp() override {
    NovelTest::SetUp();
    store_ = std::make_unique<FileStoreAdapter>(fs());
  }
  filestore::Chapter AddChapter(const std::string& title, const std::string& content, const std::string& summary = "",
                                const std::string& volume_id = "") {
    filestore::Chapter c;
    c.novel_id = novel_;
    c.title = title;
    c.content = content;
    c.summary = summary;
    c.volume_id = volume_id;
    c.status = "draft";
    c.word_count = filestore::CountWords(content);
    EXPECT_TRUE(filestore::CreateChapter(fs(), c, ""));
    return c;
  }
  // The result text of a tool made over the store (with the store as its totals too, when it
  // takes them); a decoding failure fails the test.
  template <class Tool>
  std::string Run(const std::string& args) {
    auto r = Make<Tool>()->Invoke(CallContext::Background(), args);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : "";
  }
  template <class Tool>
  std::unique_ptr<Tool> Make() {
    if constexpr (std::is_constructible_v<Tool, FileStoreAdapter*, FileStoreAdapter*>) {
      return std::make_unique<Tool>(store_.get(), store_.get());
    } else {
      return std::make_unique<Tool>(store_.get());
    }
  }
  // {"novel_id":"<the novel>", rest}
  std::string Args(const std::string& rest = "") {
    return "{\"novel_id\":\"" + novel_ + "\"" + (rest.empty() ? "" : "," + rest) + "}";
  }

  std::unique_ptr<FileStoreAdapter> store_;
};

// A tool's answer as JSON (null when it is none, which fails the test).
inline util::json::Value J(const std::string& text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : util::json::Value();
}

}  // namespace ai::tools::testing
