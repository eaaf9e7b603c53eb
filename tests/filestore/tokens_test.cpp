#include <gtest/gtest.h>

#include "filestore/tokens.h"

namespace filestore {
namespace {

TEST(EstimateTokens, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"hello world", 4},
      {"你好，世界", 4},
      {"Hello, 世界!", 4},
      {"a1", 1},
      {"абвгд", 3},  // other scripts: a token per two
      {"あいう", 2},
      {"abcд", 1},      // the Cyrillic letter is the fourth since the last token
      {"дabc", 1},      // a Latin letter closes only as the fourth: one shared run
      {"дabcd", 2},
      {"ab\xc2\xa0" "cd", 2},  // no-break space is white space
      {"ab\tcd\r\n", 2},
      {"a-b", 2},       // a hyphen is punctuation
      {"a+b", 1},       // a plus sign is a Common-script symbol
      {"ab世cd", 3},    // a Han character ends the run
      {"\xf0\xa0\x80\x80", 1},  // U+20000, Han beyond the basic plane
      {"\xff\xff\xff\xff\xff", 2},  // invalid bytes read as U+FFFD, a Common character each
      {"😀😀", 1},
      {"。。。", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(estimateTokens(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace filestore
