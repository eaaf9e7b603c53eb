/*
 * Builds log entries with Logger::Entry, or captures what Info writes to standard error, and
 * checks key order, escaping, the source of request_id and the timestamp text. FakeError supplies
 * the ids an error can carry, and KeysOf reduces an entry to its top-level key names, so one
 * string comparison covers both presence and order. Values are checked by parsing the entry, while
 * escapes are looked for in the raw text, because parsing would undo them.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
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

// Needs ParseOrdered, since the order of the keys is what the callers compare. A comma follows
// each key, the last one too, which is why the expected texts end in "service,".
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
  // An empty object counts as no fields: the key is left out just as for null.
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
  // The fraction must end in 1 to 9, so ".5" passes and ".500" does not, and a whole second has no
  // fraction at all.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))"))) << ts;
  std::string text = log.Entry(logging::INFO, "a<b", Value{{"z", 1}, {"a", "x"}}, nullptr);
  EXPECT_NE(text.find("a\\u003cb"), std::string::npos) << text;
  EXPECT_LT(text.find("\"a\":"), text.find("\"z\":")) << "field keys are sorted";
}

TEST(LoggerEntry, RequestIdFromErrorAndFields) {
  logging::Logger log("svc");
  FakeError err("from-error", "");
  // The top-level request_id is taken from the fields when it is non-empty text there, otherwise
  // from the error. A number such as 7 is not taken, and with no error to fall back on the key is
  // absent rather than empty.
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
  // The byte 0xff cannot occur in UTF-8. The entry must still come out, with the replacement
  // character U+FFFD in its escaped form.
  std::string text = log.Entry(logging::INFO, "m", Value{{"user_agent", std::string("a\xff")}}, nullptr);
  EXPECT_NE(text.find("a\\ufffd"), std::string::npos) << text;
}

TEST(LoggerEntry, TimestampTextIsTheNanosecondForm) {
  // FormatNano is the reference. The rows cover no fraction, one nanosecond, trailing zeros to
  // drop, and offsets that are not whole hours: -(3 * 3600 + 1800) is -03:30 and 5 * 3600 + 2700
  // is +05:45.
  struct Case {
    int64_t unix;
    int32_t nanos, offset;
  } cases[] = {
      {1709672829, 0, 0},           {1709672829, 1, 0},          {1709672829, 500000000, 8 * 3600},
      {1709672829, 123456789, -(3 * 3600 + 1800)}, {0, 100, 0}, {1709672830, 999999999, 5 * 3600 + 2700},
  };
  for (const auto& c : cases) {
    util::Time t = util::Time::FromUnix(c.unix, c.nanos, c.offset);
    EXPECT_EQ(logging::TimestampText(t), t.FormatNano()) << c.unix << " " << c.nanos << " " << c.offset;
  }
  // The same second at two offsets, one after the other on one thread.
  util::Time t = util::Time::FromUnix(1709672829, 7, 0);
  EXPECT_EQ(logging::TimestampText(t), t.FormatNano());
  // Text remembered for the second alone would show the first call's offset here instead of
  // +01:00.
  EXPECT_EQ(logging::TimestampText(t.WithOffset(3600)), t.WithOffset(3600).FormatNano());
}

// The per-request entry built from fields text is the entry Info writes for the same fields.
TEST(LoggerInfo, FieldsTextGivesTheSameEntryAsADocument) {
  logging::Logger log("backend-api");
  Value fields{{"path", "/a<b>&\"q\""}, {"status_code", 200}, {"request_id", "rid-1"}, {"client_ip", "::1"}};
  testing_support::StderrCapture cap;
  log.Info("HTTP request completed", fields);
  log.InfoFieldsText("HTTP request completed", util::json::Dump(fields), "rid-1");
  std::string out = cap.Text();
  std::regex stamp(R"("timestamp":"[^"]*")");
  std::istringstream in(out);
  std::string a, b;
  ASSERT_TRUE(std::getline(in, a) && std::getline(in, b)) << out;
  // The date prefix "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters. It is cut off and
  // the timestamp masked, because the two calls may fall at different moments; the rest must be
  // equal byte for byte.
  EXPECT_EQ(std::regex_replace(a.substr(20), stamp, "T"), std::regex_replace(b.substr(20), stamp, "T"));
}

TEST(LoggerInfo, WritesOneLineWithDatePrefixOnStandardError) {
  testing_support::StderrCapture cap;
  logging::Logger("svc").Info("hello", Value{{"k", "v"}});
  std::string out = cap.Text();
  std::smatch m;
  // The match covers the whole capture, so a second line, a missing newline or stray output fails
  // it. Group 1 is the JSON without the prefix.
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\{.*\})\n)"))) << out;
  auto v = util::json::Parse(m[1].str());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["message"], "hello");
  EXPECT_EQ((*v)["fields"]["k"], "v");
}

}  // namespace
