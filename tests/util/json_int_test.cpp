// A whole number read into an `int` field: values that do not fit are refused, never narrowed.
#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace util {
namespace {

TEST(JsonReadInt, NarrowFieldRefusesWhatDoesNotFit) {
  struct Case {
    std::string number;
    bool ok;
    int want;
  } cases[] = {
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"12.0", true, 12},
      {"2147483648", false, 7},
      {"-2147483649", false, 7},
      {"4294967296", false, 7},  // would narrow to 0
      {"1000000000000.0", false, 7},
  };
  for (const auto& c : cases) {
    auto v = json::Parse("{\"n\":" + c.number + "}");
    ASSERT_TRUE(v) << c.number;
    int out = 7;
    json::Reader r(*v, "Rec");
    r.Int("n", out);
    EXPECT_EQ(r.ok(), c.ok) << c.number;
    EXPECT_EQ(out, c.want) << c.number;
    if (!c.ok) {
      EXPECT_EQ(r.status().error().message,
                "json: cannot unmarshal number " + c.number.substr(0, c.number.find('.')) + " into field Rec.n of type int")
          << c.number;
    }
  }
}

}  // namespace
}  // namespace util
