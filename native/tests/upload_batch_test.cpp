// Upload sessions and the signed batch upload against the stand-in event service: the exact
// request bodies, duplicates, per-file failures, refusals of the sign and complete steps.
#include <gtest/gtest.h>

#include "support/service_fixture.h"
#include "uploader/uploader.h"
#include "util/sha256.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::ServiceTest;
using namespace uploader;

// Each result goes through to_json into an insertion-ordered array, so the expected strings below
// fix the key order client_file_id, status, media_id, error exactly as to_json writes it.
std::string encoded(const std::vector<UpResult>& results) {
  util::OrderedJson j = util::OrderedJson::array();
  for (const auto& r : results) {
    util::OrderedJson one;
    to_json(one, r);
    j.push_back(one);
  }
  return util::dump_compact(j);
}

// A success becomes "<succeeded: …>" with its results, so a test expecting a failure text fails
// with the results shown instead of matching by chance.
std::string failure_of(const std::expected<std::vector<UpResult>, std::string>& result) {
  return result ? "<succeeded: " + encoded(*result) + ">" : result.error();
}

// Each test gets its own event titled "Gala" and a session made for 0 files and 0 bytes; reset()
// runs after the session exists, so the tests start from that point.
class BatchTest : public ServiceTest {
 protected:
  BatchTest() {
    event = make_event("Gala");
    // The two zeros are the totals of files and bytes: SessionRepliesAndRefusals passes 3 and 1234
    // and sees the body {"total_bytes":1234,"total_files":3}.
    auto id = create_session(base(), token(), event, 0, 0);
    EXPECT_TRUE(id) << id.error();
    // value_or keeps the fixture usable when creation fails; the EXPECT above already reports the
    // failure.
    session = id.value_or("");
    reset();
  }

  // A file on disk with its own bytes, described as the engine would.
  UpFile file(const std::string& id, const std::string& bytes,
              std::optional<std::string> folder = std::nullopt,
              std::optional<std::string> quality = std::nullopt) {
    // Written under data/source/<id>.jpg; the hash and size come from the same bytes, so the sign
    // body can be checked against files[i].sha256 and the byte count.
    const auto path = data / "source" / (id + ".jpg");
    testing::write_file(path, bytes);
    return UpFile{
        id,           path.string(),     id + ".jpg",       "image/jpeg", util::sha256_hex(bytes),
        bytes.size(), std::move(folder), std::move(quality)};
  }

  std::expected<std::vector<UpResult>, std::string> upload(const std::vector<UpFile>& files) {
    return upload_files(base(), token(), event, session, files);
  }

  std::string sign_path() const { return "/events/" + event + "/uploads/sign/batch"; }
  std::string complete_path() const { return "/events/" + event + "/uploads/complete/batch"; }

  // The upload ids of the PUTs seen, in order (the stand-in's addresses end in the id).
  std::vector<std::string> put_ids() {
    // substr(11) drops "/__uploads/", which is 11 characters, leaving the upload id; order follows
    // the recorded requests.
    std::vector<std::string> ids;
    for (const auto& r : service->requests()) {
      if (r["method"] == "PUT") ids.push_back(r["path"].get<std::string>().substr(11));
    }
    return ids;
  }

  std::string completed_ids() {
    const auto completes = requests_to(complete_path());
    // Anything but exactly one completion gives a marker such as "<0 completions>", which never
    // equals a JSON array, so the comparison fails and shows the count.
    if (completes.size() != 1) return "<" + std::to_string(completes.size()) + " completions>";
    const json body = json::parse(completes[0]["body"].get<std::string>());
    EXPECT_EQ(body["session_id"], session);
    return body["upload_ids"].dump();
  }

  std::string event;
  std::string session;
};

TEST_F(BatchTest, UploadsSignPutAndCompleteWithExactBodies) {
  // One large file with folder and quality set and one without: the sign body must give keys in
  // byte order and send absent optionals as null, and "second file" must be size 11.
  const std::vector<UpFile> files = {
      file("a", std::string(200000, 'a'), "day1/ceremony", "standard"), file("b", "second file")};
  auto results = upload(files);
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(encoded(*results),
            R"([{"client_file_id":"a","status":"uploaded","media_id":null,"error":null},)"
            R"({"client_file_id":"b","status":"uploaded","media_id":null,"error":null}])");

  const auto signs = requests_to(sign_path());
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0]["authorization"], "Bearer " + token());
  EXPECT_EQ(signs[0]["content_type"], "application/json");
  EXPECT_EQ(signs[0]["body"],
            R"({"files":[{"client_file_id":"a","content_type":"image/jpeg","filename":"a.jpg",)"
            R"("folder_path":"day1/ceremony","sha256":")" +
                files[0].sha256 +
                R"(","size":200000,"upload_quality":"standard"},{"client_file_id":"b",)"
                R"("content_type":"image/jpeg","filename":"b.jpg","folder_path":null,"sha256":")" +
                files[1].sha256 + R"(","size":11,"upload_quality":null}],"session_id":")" +
                session + R"("})");

  const auto puts = put_ids();
  ASSERT_EQ(puts.size(), 2u);
  // Neither PUT carries the bearer token; only the sign and complete requests do.
  for (const auto& r : service->requests()) {
    if (r["method"] != "PUT") continue;
    EXPECT_TRUE(r["authorization"].is_null());
    EXPECT_EQ(r["content_type"], "image/jpeg");
  }
  // Completion names the upload ids in the order the PUTs were seen.
  EXPECT_EQ(completed_ids(), json(puts).dump());
  EXPECT_EQ(requests_to(complete_path())[0]["authorization"], "Bearer " + token());

  // The stand-in stored both files' bytes under the event.
  std::size_t stored = 0;
  // Each stored file must hold one of the two byte strings, and there must be exactly two.
  for (const auto& entry : std::filesystem::directory_iterator(data / "uploads" / event)) {
    const std::string bytes = testing::read_file(entry.path());
    EXPECT_TRUE(bytes == std::string(200000, 'a') || bytes == "second file");
    ++stored;
  }
  EXPECT_EQ(stored, 2u);
}

TEST_F(BatchTest, DuplicatesNeedNoPutAndNoCompletion) {
  const UpFile a = file("a", "photo a");
  ASSERT_TRUE(upload({a}));
  reset();
  // The same bytes again: known to the event. Twice in one batch: the second is "already".
  UpFile again = a;
  again.client_file_id = "a2";
  const UpFile c = file("c", "photo c");
  UpFile c_twice = c;
  c_twice.client_file_id = "c2";
  auto results = upload({again, c, c_twice});
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].status, "duplicate");
  EXPECT_TRUE((*results)[0].media_id.has_value() && (*results)[0].media_id->starts_with("med_"));
  EXPECT_EQ((*results)[1].status, "uploaded");
  EXPECT_EQ(encoded({(*results)[2]}),
            R"([{"client_file_id":"c2","status":"duplicate","media_id":null,"error":null}])");
  EXPECT_EQ(put_ids().size(), 1u);

  // A batch made only of known files sends no completion at all.
  reset();
  auto all_known = upload({again});
  ASSERT_TRUE(all_known) << all_known.error();
  EXPECT_EQ((*all_known)[0].status, "duplicate");
  EXPECT_TRUE(requests_to(complete_path()).empty());
}

TEST_F(BatchTest, FailedPutsAreLeftOutOfTheCompletion) {
  const std::vector<UpFile> files = {file("a", "1"), file("b", "2"), file("c", "3")};
  // With after 1 and times 1, only the second PUT gets a 500: b fails while a and c still go up.
  service->control({{"action", "respond"},
                    {"path", "/__uploads/*"},
                    {"method", "PUT"},
                    {"after", 1},
                    {"times", 1},
                    {"status", 500}});
  auto results = upload(files);
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(encoded(*results),
            R"([{"client_file_id":"a","status":"uploaded","media_id":null,"error":null},)"
            R"({"client_file_id":"b","status":"error","media_id":null,)"
            R"j("error":"PUT failed (500 Internal Server Error)"},)j"
            R"({"client_file_id":"c","status":"uploaded","media_id":null,"error":null}])");
  const auto puts = put_ids();
  ASSERT_EQ(puts.size(), 3u);
  // Only the PUTs that succeeded, the first and third, are completed.
  EXPECT_EQ(completed_ids(), json({puts[0], puts[2]}).dump());

  // Every PUT failing, one of them by a dropped connection: no completion, and no failure.
  reset();
  const std::vector<UpFile> more = {file("d", "4"), file("e", "5")};
  // The 413 rule serves once, so the first PUT gets it and the drop rule takes the second; the
  // call still succeeds because a failed PUT is that file's error, not the batch's.
  service->control(
      {{"action", "respond"}, {"path", "/__uploads/*"}, {"times", 1}, {"status", 413}});
  service->control({{"action", "drop"}, {"path", "/__uploads/*"}});
  auto failed = upload(more);
  ASSERT_TRUE(failed) << failed.error();
  ASSERT_EQ(failed->size(), 2u);
  EXPECT_EQ((*failed)[0].error, "PUT failed (413 Payload Too Large)");
  ASSERT_TRUE((*failed)[1].error.has_value());
  EXPECT_TRUE((*failed)[1].error->starts_with("PUT network: ")) << *(*failed)[1].error;
  EXPECT_TRUE(requests_to(complete_path()).empty());
}

TEST_F(BatchTest, SigningRepliesAreReadEntryByEntry) {
  const std::string sink = base() + "/__sink/";
  const UpFile e = file("e", "bytes of e");
  UpFile gone = file("gone", "x");
  gone.path = (data / "no-such-file.jpg").string();
  // Results follow the reply's entries, not the files sent: ids not in the batch still appear, a
  // numeric id becomes "" while its duplicate flag and media id are kept, "already" counts as
  // duplicate even when null, and a string "true" is not.
  respond(
      sign_path(), 200,
      {{"results",
        json::array(
            {{{"client_file_id", "a"}, {"already", nullptr}},
             {{"client_file_id", 7}, {"duplicate", true}, {"media_id", ""}},
             {{"client_file_id", "b"}, {"duplicate", "true"}},
             {{"client_file_id", "e"}, {"duplicate", false}, {"upload_url", 5}, {"upload_id", "u"}},
             {{"client_file_id", "e"}, {"upload_url", sink + "x"}},
             {{"client_file_id", "zz"}, {"upload_url", sink + "z"}, {"upload_id", "uz"}},
             {{"client_file_id", "gone"}, {"upload_url", sink + "g"}, {"upload_id", "ug"}},
             {{"client_file_id", "e"}, {"upload_url", sink + "e1"}, {"upload_id", "ue1"}},
             "not an entry",
             {{"client_file_id", "e"}, {"upload_url", sink + "e2"}, {"upload_id", "ue2"}}})}});
  respond(complete_path(), 200, {{"ok", true}});
  // "missing presign url" covers a non-string url, a url without an upload_id and an id with no
  // matching file; a file that cannot be read reports "read <path>: <system text>".
  auto results = upload({e, gone});
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(
      encoded(*results),
      R"([{"client_file_id":"a","status":"duplicate","media_id":null,"error":null},)"
      R"({"client_file_id":"","status":"duplicate","media_id":"","error":null},)"
      R"({"client_file_id":"b","status":"error","media_id":null,"error":"missing presign url"},)"
      R"({"client_file_id":"e","status":"error","media_id":null,"error":"missing presign url"},)"
      R"({"client_file_id":"e","status":"error","media_id":null,"error":"missing presign url"},)"
      R"({"client_file_id":"zz","status":"error","media_id":null,"error":"missing presign url"},)"
      R"({"client_file_id":"gone","status":"error","media_id":null,"error":"read )" +
          gone.path +
          R"(: No such file or directory"},)"
          R"({"client_file_id":"e","status":"uploaded","media_id":null,"error":null},)"
          R"({"client_file_id":"","status":"error","media_id":null,"error":"missing presign url"},)"
          R"({"client_file_id":"e","status":"uploaded","media_id":null,"error":null}])");
  // e is PUT twice, under ue1 and ue2, and both ids are completed.
  EXPECT_EQ(completed_ids(), R"(["ue1","ue2"])");
  // 10 is the length of "bytes of e".
  EXPECT_EQ(requests_to("/__sink/e2").at(0)["size"], 10);

  // No usable results: nothing to complete.
  for (const json& reply : {json::object(), json{{"results", "x"}}, json(nullptr)}) {
    reset();
    respond(sign_path(), 200, reply);
    auto none = upload({e});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(requests_to(complete_path()).empty());
  }
}

TEST_F(BatchTest, EmptyBatchStillSigns) {
  auto results = upload({});
  ASSERT_TRUE(results) << results.error();
  EXPECT_TRUE(results->empty());
  // Even with no files the sign request goes out, with an empty files list, and no completion
  // follows.
  EXPECT_EQ(requests_to(sign_path()).at(0)["body"],
            R"({"files":[],"session_id":")" + session + R"("})");
  EXPECT_TRUE(requests_to(complete_path()).empty());
}

// A refusal served at either step, with the text expected when it comes from signing and from
// completing.
struct RefusalCase {
  int status;
  json body;
  std::string expected_sign;
  std::string expected_complete;
};

// Each case is served once at sign and once at complete; each run uploads a new id with unique
// bytes (f0, f1, …), because a duplicate needs no completion and would never reach the refused
// step.
TEST_F(BatchTest, RefusedSignAndCompleteGiveTheServiceCode) {
  const std::string expired = "unauthorized: session expired — sign in again in Settings";
  // Covered: code with message, code alone, a string detail, a null body, a trimmed code with
  // blank message where the top message is ignored, a trimmed top message, 401 overriding any
  // body, and a non-JSON page.
  const RefusalCase cases[] = {
      {507,
       {{"detail", {{"code", "storage_full"}, {"message", "Storage is full"}}}},
       "storage_full: Storage is full",
       "storage_full: Storage is full"},
      {403,
       {{"detail", {{"code", "uploads_off"}}}},
       "uploads_off: sign batch failed (403 Forbidden)",
       "uploads_off: complete batch failed (403 Forbidden)"},
      {400, {{"detail", "Bad session"}}, "Bad session", "Bad session"},
      {400, nullptr, "sign batch failed (400 Bad Request)",
       "complete batch failed (400 Bad Request)"},
      {422,
       {{"detail", {{"code", " x "}, {"message", "  "}}}, {"message", "ignored"}},
       "x: sign batch failed (422 Unprocessable Entity)",
       "x: complete batch failed (422 Unprocessable Entity)"},
      {429, {{"message", " Too many "}}, "Too many", "Too many"},
      {401, {{"detail", {{"code", "storage_full"}, {"message", "m"}}}}, expired, expired},
      {502, "<html>bad gateway</html>", "sign batch failed (502 Bad Gateway)",
       "complete batch failed (502 Bad Gateway)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool at_sign : {true, false}) {
      reset();
      const std::string path = at_sign ? sign_path() : complete_path();
      // String bodies go out raw so the HTML page reaches the client as non-JSON text.
      if (c.body.is_string())
        respond_raw(path, c.status, c.body.get<std::string>());
      else
        respond(path, c.status, c.body);
      const std::string id = "f" + std::to_string(n++);
      const std::string text = failure_of(upload({file(id, "unique bytes of " + id)}));
      EXPECT_EQ(text, at_sign ? c.expected_sign : c.expected_complete) << c.status;
      // The bearer token must never show up in a failure text.
      EXPECT_EQ(text.find(token()), std::string::npos);
    }
  }

  // A completing request that cannot be sent.
  reset();
  service->control({{"action", "drop"}, {"path", complete_path()}});
  const std::string dropped = failure_of(upload({file("late", "late bytes")}));
  // "complete batch: " is 16 characters, so the size check demands a cause after the prefix.
  EXPECT_TRUE(dropped.starts_with("complete batch: ") && dropped.size() > 16) << dropped;
  // A signing request that cannot be sent.
  reset();
  service->control({{"action", "drop"}, {"path", sign_path()}});
  const std::string unsigned_text = failure_of(upload({file("early", "early bytes")}));
  // A signing request that cannot be sent reports "network: " rather than a step-named prefix.
  EXPECT_TRUE(unsigned_text.starts_with("network: ")) << unsigned_text;
}

TEST_F(BatchTest, StalledPutEndsAsThatFilesNetworkError) {
  service->control({{"action", "stall"}, {"path", "/__uploads/*"}, {"times", 1}});
  // The low-speed limit is global; it is set to one second so the stalled PUT fails quickly.
  http::set_low_speed_time(std::chrono::seconds(1));
  // One byte only: libcurl averages the speed over the last seconds, so a larger body sent at
  // once would keep the average above the limit for a while after the service went quiet.
  auto results = upload({file("slow", "s"), file("fast", "fast")});
  // Restored, and reset() run, before any ASSERT can end the test early and leave the short limit
  // for later tests.
  http::set_low_speed_time(std::chrono::seconds(120));
  reset();
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 2u);
  ASSERT_TRUE((*results)[0].error.has_value());
  EXPECT_TRUE((*results)[0].error->starts_with("PUT network: ")) << *(*results)[0].error;
  EXPECT_EQ((*results)[1].status, "uploaded");
}

struct SessionCase {
  int status;
  json body;
  std::string expected;  // the id, or the failure text
};

// An empty session_id falls back to id, a non-empty one is kept untrimmed, and a non-string id, an
// object without one or a non-JSON body all give the same failure text.
TEST_F(BatchTest, SessionRepliesAndRefusals) {
  const std::string path = "/events/" + event + "/uploads/session";
  const SessionCase cases[] = {
      {200, {{"session_id", ""}, {"id", "s1"}}, "s1"},
      {201, {{"session_id", " s2 "}, {"id", "other"}}, " s2 "},
      {200, {{"session_id", 7}}, "no session id in response"},
      {200, json::object(), "no session id in response"},
      {200, "<html>", "no session id in response"},
      {401, {{"session_id", "s"}}, "create session failed (401 Unauthorized)"},
      {500, nullptr, "create session failed (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    reset();
    if (c.body.is_string())
      respond_raw(path, c.status, c.body.get<std::string>());
    else
      respond(path, c.status, c.body);
    auto id = create_session(base(), token(), event, 3, 1234);
    EXPECT_EQ(id ? *id : id.error(), c.expected) << c.body.dump();
  }
  // Every case sent the same totals; this checks the last one's body.
  EXPECT_EQ(requests_to(path).at(0)["body"], R"({"total_bytes":1234,"total_files":3})");
  reset();
  // An event the service does not know gets a 404.
  auto missing = create_session(base(), token(), "evt_missing", 0, 0);
  EXPECT_EQ(missing ? *missing : missing.error(), "create session failed (404 Not Found)");
}

}  // namespace
}  // namespace kestrune
