#include "logging/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/capture.h"
#include "util/json.h"

namespace {

using util::json::Value;

class FakeError : public logging::LoggableError {
 public:
  FakeError(std::string rid, std::string uid) : rid_(std::move(rid)), uid_(std::move(uid)) {}
  util::json::Ordered ToLogJson() const override { return {{"code", "X"}}; }
  std::string LogRequestID() const override { return rid_; }
  std::string LogUserID() const override { return uid_; }

 private:
  std::string rid_, uid_;
};

std::string KeysOf(const std::string& entry) {
  auto v = util::json::ParseOrdered(entry);
  EXPECT_TRUE(v.has_value()) << entry;
  std::string keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys += it.key() + ",";
  return keys;
}

TEST(LoggerEntry, KeysInOrderAndOptionalOnesLeftOut) {
  logging::Logger log("backend-api");
  EXPECT_EQ(KeysOf(log.Entry(logging::INFO, "m", nullptr, nullptr)), "timestamp,level,message,service,");
  EXPECT_EQ(KeysOf(log.Entry(logging::INFO, "m", Value::object(), nullptr)), "timestamp,level,message,service,");
  FakeError err("rid", "uid");
  EXPECT_EQ(KeysOf(log.Entry(logging::INFO, "m", Value{{"a", 1}}, &err)),
            "timestamp,level,message,fields,error,request_id,user_id,service,");
}

TEST(LoggerEntry, ValuesAndTimestampForm) {
  logging::Logger log("svc");
  auto v = util::json::Parse(log.Entry(logging::INFO, "a<b", Value{{"z", 1}, {"a", "x"}}, nullptr));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["level"], "INFO");
  EXPECT_EQ((*v)["message"], "a<b");
  EXPECT_EQ((*v)["service"], "svc");
  EXPECT_EQ((*v)["fields"]["z"], 1);
  // RFC 3339 with a fraction (no trailing zeros) and an offset.
  std::string ts = (*v)["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))"))) << ts;
  std::string text = log.Entry(logging::INFO, "a<b", Value{{"z", 1}, {"a", "x"}}, nullptr);
  EXPECT_NE(text.find("a\\u003cb"), std::string::npos) << text;
  EXPECT_LT(text.find("\"a\":"), text.find("\"z\":")) << "field keys are sorted";
}

TEST(LoggerEntry, RequestIdFromErrorAndFields) {
  logging::Logger log("svc");
  FakeError err("from-error", "");
  struct Case {
    const char* name;
    Value fields;
    const logging::LoggableError* error;
    const char* want;  // nullptr: no request_id key
  } cases[] = {
      {"text field wins over error", Value{{"request_id", "from-field"}}, &err, "from-field"},
      {"number field keeps error's", Value{{"request_id", 7}}, &err, "from-error"},
      {"number field and no error", Value{{"request_id", 7}}, nullptr, nullptr},
      {"empty text field", Value{{"request_id", ""}}, nullptr, nullptr},
      {"error only", nullptr, &err, "from-error"},
  };
  for (const auto& c : cases) {
    auto v = util::json::Parse(log.Entry(logging::INFO, "m", c.fields, c.error));
    ASSERT_TRUE(v.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((*v)["request_id"], c.want) << c.name;
    } else {
      EXPECT_FALSE(v->contains("request_id")) << c.name;
    }
  }
}

TEST(LoggerEntry, InvalidUtf8InFieldsStillWritesTheEntry) {
  logging::Logger log("svc");
  std::string text = log.Entry(logging::INFO, "m", Value{{"user_agent", std::string("a\xff")}}, nullptr);
  EXPECT_NE(text.find("a\\ufffd"), std::string::npos) << text;
}

TEST(LoggerInfo, WritesOneLineWithDatePrefixOnStandardError) {
  testing_support::StderrCapture cap;
  logging::Logger("svc").Info("hello", Value{{"k", "v"}});
  std::string out = cap.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\{.*\})\n)"))) << out;
  auto v = util::json::Parse(m[1].str());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["message"], "hello");
  EXPECT_EQ((*v)["fields"]["k"], "v");
}

}  // namespace
