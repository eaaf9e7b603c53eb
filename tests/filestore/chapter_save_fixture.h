#pragma once
// A novel with chapters made for a test, and the chapter edit that sets a new text, for the tests
// of chapter saves.
#include <gtest/gtest.h>

#include <string>

#include "filestore/chapter_edit.h"
#include "filestore/chapters.h"
#include "support/store_fixture.h"

namespace filestore {

class ChapterSaveTest : public testing_support::NovelTest {
 protected:
  std::string MakeChapter(const std::string& text) {
    Chapter c;
    c.novel_id = novel_;
    c.title = "章";
    c.content = text;
    c.word_count = CountWords(text);
    EXPECT_TRUE(CreateChapter(fs(), c, ""));
    return c.id;
  }

  static ChapterEdit SetText(const std::string& text) {
    ChapterEdit edit;
    edit.keep = ChapterEdit::Keep::kWhenTextChanges;
    edit.change = [text](Chapter& c) {
      c.content = text;
      c.word_count = CountWords(text);
      return util::Status{};
    };
    return edit;
  }
};

}  // namespace filestore
