// The service client's pure readers and writers: status texts, refusal bodies, trimming,
// request bodies and Unicode lower-casing.
#include <gtest/gtest.h>

#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"
#include "util/text.h"

namespace kestrune::uploader {
namespace {

using util::Json;
using util::OrderedJson;

// Parsed into an insertion-ordered value so the texts keep their key order.
OrderedJson parse(const char* text) { return OrderedJson::parse(text); }

// A code with a registered phrase shows it; unregistered codes, even inside known ranges such as
// 306 or 499, read "<unknown status code>".
TEST(StatusText, RegistryPhrasesAndUnknownCodes) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {507, "507 Insufficient Storage"},
      {499, "499 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http::status_text(status), text);
  // Success is the range 200 to 299, both ends included.
  EXPECT_TRUE(http::is_success(200) && http::is_success(299));
  EXPECT_FALSE(http::is_success(199) || http::is_success(300));
}

// Trimming strips Unicode white space at both ends (no-break space, em space, ideographic space,
// line separator, NEL) but keeps zero width space, inner blanks, stray bytes like \xff and
// overlong encodings.
TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(util::trim(" \t\n Gala \r\f"), "Gala");
  EXPECT_EQ(util::trim("\u00a0\u2003\u3000Gala\u2028\u0085"), "Gala");
  EXPECT_EQ(util::trim("\u200bGala\u200b"),
            "\u200bGala\u200b");  // zero width space is not white space
  EXPECT_EQ(util::trim("a b"), "a b");
  EXPECT_EQ(util::trim("   "), "");
  EXPECT_EQ(util::trim("\xff x \xff"), "\xff x \xff");
  // Overlong forms of a blank, a tab and a no-break space are not UTF-8 white space.
  EXPECT_EQ(util::trim("\xc0\xa0x\xc0\xa0"), "\xc0\xa0x\xc0\xa0");
  EXPECT_EQ(util::trim("\xe0\x80\x89x\xe0\x82\xa0"), "\xe0\x80\x89x\xe0\x82\xa0");
}

// A run of line breaks (CR LF, LF, U+2028, NEL, form feed) becomes one space, so
// "full.\r\n\nUpgrade" reads "full. Upgrade".
TEST(Refusals, ServiceTextsWithLineBreaksStayOneLine) {
  const OrderedJson coded = parse(
      R"({"detail":{"code":"storage_full","message":"Storage is full.\r\n\nUpgrade\u2028your plan"}})");
  EXPECT_EQ(upload_refusal("sign batch", 507, coded),
            "storage_full: Storage is full. Upgrade your plan");
  EXPECT_EQ(refusal_message(coded), "Storage is full. Upgrade your plan");
  EXPECT_EQ(upload_refusal("sign batch", 403, parse(R"({"detail":{"code":"a\nb"}})")),
            "a b: sign batch failed (403 Forbidden)");
  EXPECT_EQ(create_event_error(400, parse(R"({"message":"Title\u0085too\flong"})")),
            "Title too long");
}

// A 401 always gives the session-expired text; a non-blank string code with a message gives "code:
// message", without one "code: <what> failed (<status>)"; otherwise the trimmed top message, a
// bare message, or the generic text.
TEST(Refusals, UploadRefusalForms) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"sign batch", 507, R"({"detail":{"code":"storage_full","message":"Storage is full"}})",
       "storage_full: Storage is full"},
      {"sign batch", 403, R"({"detail":{"code":"uploads_off"}})",
       "uploads_off: sign batch failed (403 Forbidden)"},
      {"complete batch", 400, R"({"detail":"Bad session"})", "Bad session"},
      {"complete batch", 400, "null", "complete batch failed (400 Bad Request)"},
      {"sign batch", 422, R"({"detail":{"code":" x ","message":"  "},"message":"top"})",
       "x: sign batch failed (422 Unprocessable Entity)"},
      {"sign batch", 401, R"({"detail":{"code":"storage_full","message":"m"}})",
       "unauthorized: session expired — sign in again in Settings"},
      {"sign batch", 500, R"({"detail":{"code":5,"message":7},"message":" top "})", "top"},
      {"sign batch", 500, R"({"detail":{"code":"  ","message":"m"}})", "m"},
      {"sign batch", 500, R"({"detail":["x"],"message":"top"})", "top"},
      {"sign batch", 500, R"(["detail"])", "sign batch failed (500 Internal Server Error)"},
      {"complete batch", 499, R"("just text")",
       "complete batch failed (499 <unknown status code>)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upload_refusal(c.what, c.status, parse(c.body)), c.expected) << c.body;
}

// Unlike upload_refusal, a 401 here has no "unauthorized: " prefix and a detail code is not used.
TEST(Refusals, CreateEventErrorForms) {
  EXPECT_EQ(create_event_error(400, parse(R"({"message":"  Title too long  "})")),
            "Title too long");
  EXPECT_EQ(create_event_error(500, nullptr),
            "could not create the event (500 Internal Server Error)");
  EXPECT_EQ(create_event_error(401, parse(R"({"message":"m"})")),
            "session expired — sign in again in Settings");
  EXPECT_EQ(create_event_error(422, parse(R"({"detail":{"code":"c"}})")),
            "could not create the event (422 Unprocessable Entity)");
}

// Keys are sorted by bytes at every depth whatever the insert order: "Zeta" (Z) sorts before "_x",
// lower case after, and "é", whose first byte is 0xC3, last.
TEST(Bodies, KeysInByteOrderWhateverTheInsertOrder) {
  Json body = Json::object();
  body["title"] = "a";
  body["Zeta"] = 1;
  body["_x"] = nullptr;
  body["\xc3\xa9"] = "e";
  body["access_mode"] = Json::array({Json::object({{"b", 1}, {"a", 2}})});
  EXPECT_EQ(http::encode_body(body),
            "{\"Zeta\":1,\"_x\":null,\"access_mode\":[{\"a\":2,\"b\":1}],\"title\":\"a\","
            "\"\xc3\xa9\":\"e\"}");
  // Kept values are trimmed and blank or absent ones left out, so " p " goes in as "p" and a blank
  // custom type is dropped.
  EXPECT_EQ(http::encode_body(create_event_body("  T ", "", std::nullopt, "Other", "  ", " p ")),
            R"({"access_mode":"p","title":"T","type":"Other"})");
  EXPECT_EQ(http::encode_body(create_event_body("T", std::nullopt, std::nullopt, " Other ",
                                                " Launch ", std::nullopt)),
            R"({"custom_type":"Launch","title":"T","type":"Other"})");
}

// Only a body holding exactly one JSON value, with white space around it, is read; absent, blank,
// HTML, two values, a trailing comma, a stray byte or a NUL all give null, and the status passes
// through.
TEST(Replies, AsJsonReadsOneValueOrNull) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "null"},
      {"", "null"},
      {"  ", "null"},
      {"<html/>", "null"},
      {" {\"a\":1} \n", R"({"a":1})"},
      {"[1] [2]", "null"},
      {"\"x\"", "\"x\""},
      {"{\"a\":1,}", "null"},
      {"\xff", "null"},
      {std::string("1\0 trailing", 11), "null"},
      {std::string("{}\0", 3), "null"},
  };
  for (const auto& [body, expected] : cases) {
    const auto reply = http::as_json(http::Response{418, body});
    EXPECT_EQ(reply.status, 418);
    EXPECT_EQ(util::dump_compact(reply.body), expected) << body.value_or("<none>");
  }
}

// A non-object or an empty id gives no brief; the title is trimmed of Unicode white space, an
// empty date stays "", and a non-string role is dropped.
TEST(Replies, SessionIdAndBriefReaders) {
  EXPECT_EQ(session_id_from(parse(R"({"session_id":"","id":"s1"})")), "s1");
  EXPECT_EQ(session_id_from(parse(R"({"session_id":7})")), std::nullopt);
  EXPECT_EQ(session_id_from(parse(R"("s")")), std::nullopt);
  EXPECT_EQ(brief_from(parse(R"("evt")")), std::nullopt);
  EXPECT_EQ(brief_from(parse(R"({"id":""})")), std::nullopt);
  const auto brief =
      brief_from(parse(R"({"id":"e","title":" \u00a0Gala\t","date":"","my_role":7})"));
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->title, "Gala");
  EXPECT_EQ(brief->date, "");
  EXPECT_EQ(brief->role, std::nullopt);
}

// Every array element yields an entry, non-objects with an empty id; duplicates skip upload_url,
// non-duplicates skip media_id, and non-string values are ignored.
TEST(Replies, SignedEntriesReadDuplicatesAndUploads) {
  const auto entries = signed_entries(parse(R"({"results":[
      {"client_file_id":"a","upload_url":"http://127.0.0.1:9/u","upload_id":"u1","media_id":"x"},
      {"client_file_id":"b","duplicate":true,"media_id":"m","upload_url":"ignored"},
      {"client_file_id":"c","already":null},
      {"client_file_id":4,"duplicate":"yes","upload_url":7},
      "not an object"]})"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_FALSE(entries[0].duplicate);
  EXPECT_EQ(entries[0].upload_url, "http://127.0.0.1:9/u");
  EXPECT_EQ(entries[0].upload_id, "u1");
  EXPECT_EQ(entries[0].media_id, std::nullopt);
  EXPECT_TRUE(entries[1].duplicate);
  EXPECT_EQ(entries[1].media_id, "m");
  EXPECT_EQ(entries[1].upload_url, std::nullopt);
  EXPECT_TRUE(entries[2].duplicate);
  EXPECT_EQ(entries[2].media_id, std::nullopt);
  EXPECT_EQ(entries[3].client_file_id, "");
  EXPECT_FALSE(entries[3].duplicate);
  EXPECT_EQ(entries[3].upload_url, std::nullopt);
  EXPECT_EQ(entries[4].client_file_id, "");
  EXPECT_TRUE(signed_entries(parse(R"({"results":{}})")).empty());
}

TEST(LowerCase, FullDefaultMapping) {
  EXPECT_EQ(util::lower_case("IMG_0001.JPG"), "img_0001.jpg");
  EXPECT_EQ(util::lower_case("ÉTÉ"), "été");
  EXPECT_EQ(util::lower_case("\u0130"), "i\u0307");  // one-to-many mapping
  EXPECT_EQ(util::lower_case("ΟΔΟΣ"), "οδος");       // final sigma
  EXPECT_EQ(util::lower_case("I"), "i");             // no Turkish dotless i
  EXPECT_EQ(util::lower_case(" A.JPG "), " a.jpg ");
}

}  // namespace
}  // namespace kestrune::uploader
