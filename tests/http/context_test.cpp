// The request context without a socket: query and client-address rules,
// answer writers and multipart form parsing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "http/context.h"

namespace {

using testing::HasSubstr;

using http_test::RecordingResponder;
using http_test::SentAnswer;

http::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers, std::string query = "",
                          std::string body = "") {
  http::Request r;
  r.method = "POST";
  r.path = r.raw_path = "/x";
  r.raw_query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remote_ip = "10.0.0.9";
  return r;
}

TEST(ContextTest, ClientIPPrefersForwardingHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  };
  const Case cases[] = {
      {{}, "10.0.0.9"},
      {{{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "1.2.3.4"},
      {{{"x-forwarded-for", " 2001:db8::1 "}}, "2001:db8::1"},
      {{{"X-Real-Ip", "9.9.9.9"}}, "9.9.9.9"},
      {{{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-Ip", "9.9.9.9"}}, "1.1.1.1"},
      // an entry that is no address is passed over
      {{{"X-Forwarded-For", "not-an-ip"}, {"X-Real-Ip", "9.9.9.9"}}, "9.9.9.9"},
      {{{"X-Forwarded-For", "evil"}, {"X-Real-Ip", "also evil"}}, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    SentAnswer sent;
    // The responder keeps a bare pointer to `sent`, so `sent` is declared first and outlives the
    // context.
    http::Context ctx(MakeRequest(c.headers), std::make_shared<RecordingResponder>(&sent));
    EXPECT_EQ(ctx.ClientIP(), c.want);
  }
}

TEST(ContextTest, QueryValuesAreDecodedFirstOneWins) {
  SentAnswer sent;
  // Names are decoded as well as values: %E4%B8%AD is the UTF-8 form of 中. In "x+y%21" the plus
  // becomes a space and %21 an exclamation mark. The empty pair in "&&" does not stop "trail" from
  // being found.
  http::Context ctx(MakeRequest({}, "a=1&a=2&sp=x+y%21&empty=&flag&bad=%zz&%E4%B8%AD=han&&trail=1"),
                    std::make_shared<RecordingResponder>(&sent));
  EXPECT_EQ(ctx.Query("a"), "1");
  EXPECT_EQ(ctx.Query("sp"), "x y!");
  EXPECT_EQ(ctx.Query("empty"), "");
  EXPECT_EQ(ctx.Query("flag"), "");
  EXPECT_EQ(ctx.Query("bad"), std::nullopt);  // a malformed pair is left out
  EXPECT_EQ(ctx.Query("中"), "han");
  EXPECT_EQ(ctx.Query("trail"), "1");
  EXPECT_EQ(ctx.Query("absent"), std::nullopt);
  EXPECT_EQ(ctx.DefaultQuery("absent", "d"), "d");
  // The default stands in for a missing name only; a name present with an empty value keeps that
  // value.
  EXPECT_EQ(ctx.DefaultQuery("empty", "d"), "");
}

TEST(ContextTest, HeaderListNamesIgnoreLetterCase) {
  http::HeaderList h;
  h.Add("Vary", "Origin");
  // Add() appends even when the name is already there, while Set() replaces: two Vary entries and
  // one Content-Type make the 3 counted below.
  h.Add("vary", "Accept");
  h.Set("Content-Type", "a");
  h.Set("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "b");
  EXPECT_EQ(h.items.size(), 3u);
  // Removes both Vary entries, whatever their spelling, which leaves only Content-Type.
  h.Remove("VARY");
  EXPECT_EQ(h.Get("vary"), std::nullopt);
  EXPECT_EQ(h.items.size(), 1u);
}

TEST(ContextTest, UpgradeOfAPlainRequestIsAnswered400) {
  SentAnswer sent;
  http::Request r = MakeRequest({{"Connection", "keep-alive"}});
  // A WebSocket handshake is a GET, so with this method only the headers are left to make the
  // upgrade fail.
  r.method = "GET";
  http::Context ctx(std::move(r), std::make_shared<RecordingResponder>(&sent));
  // The recording responder's own Upgrade() also returns null, so this check alone would not show
  // a refusal; the recorded 400 and its body do. The context has answered by itself here, which is
  // why Written() holds.
  EXPECT_EQ(ctx.UpgradeWebSocket({}), nullptr);
  EXPECT_EQ(sent.status, 400);
  EXPECT_THAT(ctx.UpgradeError(), HasSubstr("upgrade"));
  EXPECT_EQ(sent.body, ctx.UpgradeError());
  EXPECT_TRUE(ctx.Written());
}

// ---- multipart ----

http::Context MultipartContext(SentAnswer* sent, std::string body,
                               std::string content_type = "multipart/form-data; boundary=XyZ") {
  // `sent` must outlive the returned context, whose responder writes through that pointer.
  return http::Context(MakeRequest({{"Content-Type", std::move(content_type)}}, "", std::move(body)),
                       std::make_shared<RecordingResponder>(sent));
}

TEST(MultipartTest, FieldsAndFilesAreParsed) {
  // The boundary text inside the data is no delimiter unless a line break or "--" follows it.
  std::string file_bytes = std::string("line1\r\n--XyZnot-a-delimiter\r\n") + std::string(1, '\0') + "\xff" + "end";
  std::string body =
      "preamble to be ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"split_mode\"\r\n"
      "\r\n"
      "chapter\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"C:\\\\books\\\\book.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n" +
      file_bytes +
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"named\"; filename*=UTF-8''%E4%B9%A6.txt; filename=\"fallback.txt\"\r\n"
      "\r\n"
      "x\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"nofile\"; filename=\"\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"tag\"\r\n"
      "\r\n"
      "a\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"tag\"\r\n"
      "\r\n"
      "b\r\n"
      "--XyZ--";  // no CRLF after the last delimiter
  SentAnswer sent;
  auto ctx = MultipartContext(&sent, body);
  // The cap of 1 MiB is far above this body, so size plays no part in the result.
  auto form = ctx.Multipart(1 << 20);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->Value("split_mode"), "chapter");
  EXPECT_EQ(form->Value("nofile"), "");  // a file input left empty is a plain value
  // Repeated names keep all their values, in the order sent.
  EXPECT_THAT(form->values.at("tag"), testing::ElementsAre("a", "b"));
  EXPECT_EQ(form->Value("absent"), std::nullopt);

  const http::MultipartFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  // The header carries a full Windows path with doubled backslashes; only the last component is
  // kept.
  EXPECT_EQ(f->filename, "book.txt");
  EXPECT_EQ(f->content_type, "text/plain");
  // The data is compared whole, including the NUL and 0xff bytes. The line break before the next
  // delimiter belongs to the delimiter, not to the file.
  EXPECT_EQ(f->data, file_bytes);

  const http::MultipartFile* named = form->File("named");
  ASSERT_NE(named, nullptr);
  // The percent-encoded filename* wins over the plain filename given in the same header.
  EXPECT_EQ(named->filename, "书.txt");
  // The part has no Content-Type of its own, so this default is reported.
  EXPECT_EQ(named->content_type, "application/octet-stream");
  EXPECT_EQ(form->File("nofile"), nullptr);
}

TEST(MultipartTest, BadFormsAreRefused) {
  // Complete except for the closing delimiter: rows that append "--XyZ--" have a sound body, so
  // only their content type can be at fault, and the row that uses it alone tests the missing end.
  const std::string good_part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n";
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    const char* error_part;
  };
  // Text with no delimiter reports "EOF", whereas a part that was opened but never closed reports
  // the closing delimiter.
  const Case cases[] = {
      {"not multipart", "application/json", "{}", "multipart/form-data"},
      {"another multipart kind", "multipart/mixed; boundary=XyZ", good_part + "--XyZ--\r\n", "multipart/form-data"},
      {"no boundary", "multipart/form-data", good_part + "--XyZ--\r\n", "boundary"},
      {"no delimiter at all", "multipart/form-data; boundary=XyZ", "just text", "EOF"},
      {"no closing delimiter", "multipart/form-data; boundary=XyZ", good_part, "closing delimiter"},
      {"headers never end", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"", "part headers"},
      {"header without colon", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nbogus header\r\n\r\nv\r\n--XyZ--\r\n", "part header"},
      {"unterminated quote", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--\r\n", "Content-Disposition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SentAnswer sent;
    // The body comes before the content type here, the reverse of the order in Case; both are
    // strings, so a swap would still compile.
    auto ctx = MultipartContext(&sent, c.body, c.content_type);
    auto form = ctx.Multipart(1 << 20);
    // Stops the test if a form was parsed, since error() may be read only when there is no value.
    ASSERT_FALSE(form.has_value());
    EXPECT_THAT(form.error().message, HasSubstr(c.error_part));
  }
}

TEST(MultipartTest, BodyLargerThanTheCapIsRefused) {
  // The cap is measured against the whole body, delimiters and part headers included, not just the
  // 1000 file bytes.
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" +
                     std::string(1000, 'x') + "\r\n--XyZ--\r\n";
  SentAnswer sent;
  auto ctx = MultipartContext(&sent, body);
  // The limit is inclusive: a body of exactly the cap passes, and a cap one byte smaller refuses
  // it.
  EXPECT_TRUE(ctx.Multipart(body.size()).has_value());
  // Asking the same context again applies the new cap; the earlier success is not simply handed
  // back.
  auto refused = ctx.Multipart(body.size() - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("larger than the limit"));
}

}  // namespace
