// The command table: routing by exact name, argument decoding and its texts, answering once.
#include "app/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <stdexcept>

#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::CommandFixture;
using util::Json;

TEST(CommandTable, HasEachNameOnce) {
  const auto names = command_names();
  ASSERT_FALSE(names.empty());
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  EXPECT_TRUE(unique.contains("favourites_dest"));
  EXPECT_TRUE(unique.contains("fetch_client_favorites"));
  EXPECT_TRUE(unique.contains("parse_favorites_csv"));
}

// Each name differs from a real command only by case, a leading or trailing space, a spelling
// variant or a prefix, and the empty string is included. Routing must match exactly, and the
// refusal must echo the name unchanged. For example, "scan_folder " with its trailing space must
// give "Command scan_folder  not found" with two spaces.
TEST(CommandTable, UnknownNamesAreRefusedWithTheNameAsReceived) {
  CommandFixture f;
  for (const std::string name :
       {"Scan_folder", "scan_folder ", " list_links", "favorites_dest", "fetch_client_favourites",
        "plugin:dialog|open", "", "LIST_LINKS"}) {
    auto answer = f.call(name, Json::object());
    // ASSERT ends the test at the first name that is wrongly routed, so error() is never read from
    // an answer that holds a value.
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

// One refusal case: the command name, its arguments as JSON text, and the whole refusal text
// expected.
struct DecodeCase {
  const char* name;
  const char* args;
  const char* expected;
};

// Every expected text has the shape "invalid args `key` for command `name`: cause". A top-level
// array "[]" is refused like an empty object, as a missing key. 18446744073709551616 is one above
// the u64 maximum and is reported as a floating point value, not as an integer out of range.
// 4294967296 is one above the u32 maximum and is reported as an invalid integer value. A bad
// element in a list, even in its second row, names only the list's key and gives no index.
TEST(CommandTable, ArgumentRefusalsCarryKeyCommandAndCause) {
  const DecodeCase cases[] = {
      {"scan_folder", "{}",
       "invalid args `linkId` for command `scan_folder`: command scan_folder missing required key "
       "linkId"},
      {"scan_folder", "[]",
       "invalid args `linkId` for command `scan_folder`: command scan_folder missing required key "
       "linkId"},
      {"scan_folder", R"({"linkId": 7})",
       "invalid args `linkId` for command `scan_folder`: invalid type: integer `7`, expected a "
       "string"},
      {"scan_folder", R"({"linkId": null})",
       "invalid args `linkId` for command `scan_folder`: invalid type: null, expected a string"},
      {"start_watch", R"({"linkId": "a", "root": "/r", "stableMs": -1})",
       "invalid args `stableMs` for command `start_watch`: invalid value: integer `-1`, expected "
       "u64"},
      {"start_watch", R"({"linkId": "a", "root": "/r", "stableMs": 2.5})",
       "invalid args `stableMs` for command `start_watch`: invalid type: floating point `2.5`, "
       "expected u64"},
      {"start_watch", R"({"linkId": "a", "root": "/r", "stableMs": "2000"})",
       "invalid args `stableMs` for command `start_watch`: invalid type: string \"2000\", expected "
       "u64"},
      {"start_watch", R"({"linkId": "a", "root": "/r", "stableMs": 18446744073709551616})",
       "invalid args `stableMs` for command `start_watch`: invalid type: floating point "
       "`1.8446744073709552e+19`, expected u64"},
      // Decoding stops at the first failing argument in table order.
      {"start_watch", R"({"root": 1, "stableMs": "x"})",
       "invalid args `linkId` for command `start_watch`: command start_watch missing required key "
       "linkId"},
      {"plan_rename", R"({"dir": "/d", "prefix": "", "start": 4294967296, "pad": 0})",
       "invalid args `start` for command `plan_rename`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"plan_rename", R"({"dir": "/d", "prefix": "", "start": 0, "pad": true})",
       "invalid args `pad` for command `plan_rename`: invalid type: boolean `true`, expected u32"},
      {"update_link", R"({"id": "x", "active": "yes"})",
       "invalid args `active` for command `update_link`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"ledger_mark", R"({"linkId": "a", "entries": [["a.jpg", 1, 2]]})",
       "invalid args `entries` for command `ledger_mark`: invalid length 3, expected a tuple of "
       "size 4"},
      {"ledger_mark", R"({"linkId": "a", "entries": [["a.jpg", 1, 2, "uploaded", 5]]})",
       "invalid args `entries` for command `ledger_mark`: invalid length 5, expected a tuple of "
       "size 4"},
      {"ledger_mark",
       R"({"linkId": "a", "entries": [["a.jpg", 1, 2, "uploaded"], ["b.jpg", -1, 2, "error"]]})",
       "invalid args `entries` for command `ledger_mark`: invalid value: integer `-1`, expected "
       "u64"},
      {"ledger_mark", R"({"linkId": "a", "entries": {"rel_path": "a"}})",
       "invalid args `entries` for command `ledger_mark`: invalid type: map, expected a sequence"},
      {"apply_rename", R"({"plan": [{"from": "/a"}]})",
       "invalid args `plan` for command `apply_rename`: missing field `to`"},
      {"extract_selected",
       R"({"names": ["a.jpg", 3], "sourceDir": "/s", "destDir": "/d", "matchByStem": false})",
       "invalid args `names` for command `extract_selected`: invalid type: integer `3`, expected a "
       "string"},
      {"upload_files",
       R"({"base": "b", "token": "t", "eventId": "e", "sessionId": "s", "files": [{"client_file_id": "c", "path": "/p", "filename": "f", "content_type": "image/jpeg", "sha256": "00", "size": 1.5}]})",
       "invalid args `files` for command `upload_files`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"upload_files",
       R"({"base": "b", "token": "t", "eventId": "e", "sessionId": "s", "files": [{"client_file_id": "c", "filename": "f", "content_type": "image/jpeg", "sha256": "00", "size": 1}]})",
       "invalid args `files` for command `upload_files`: missing field `path`"},
      {"upload_files",
       R"({"base": "b", "token": "t", "eventId": "e", "sessionId": "s", "files": [{"client_file_id": "c", "path": "/p", "filename": "f", "content_type": "image/jpeg", "sha256": "00", "size": 1, "folder_path": 4}]})",
       "invalid args `files` for command `upload_files`: invalid type: integer `4`, expected a "
       "string"},
  };
  // One fixture is shared by all cases.
  CommandFixture f;
  for (const auto& c : cases) {
    // Each literal must itself be valid JSON, or Json::parse fails before the command is called.
    auto answer = f.call(c.name, Json::parse(c.args));
    ASSERT_FALSE(answer) << c.name << " " << c.args;
    EXPECT_EQ(answer.error(), c.expected) << c.args;
  }
}

// Arguments that decode: optional ones missing or null, unknown keys beside known ones, whole
// floats refused but whole integers at the top of the range accepted. Whatever the body then
// answers, it is not an argument refusal.
TEST(CommandTable, WellFormedArgumentsReachTheBody) {
  // These pairs cover several cases: optional keys missing or null, an unknown key beside a known
  // one, and a whole argument of null. They also include 4294967295 and 18446744073709551615, the
  // u32 and u64 maxima, which must decode as integers.
  const std::pair<const char*, const char*> cases[] = {
      {"compress_tier", R"({"srcPath": "/nowhere/a.jpg", "destPath": null, "tier": "standard"})"},
      {"compress_tier", R"({"srcPath": "/nowhere/a.jpg", "tier": "standard"})"},
      {"favourites_dest", R"({"parentDir": "/nowhere", "client": null})"},
      {"scan_folder", R"({"linkId": "000000000000", "unknown": [1, 2]})"},
      {"create_session",
       R"({"base": "http://127.0.0.1:9", "token": "t", "eventId": "e", "totalFiles": 4294967295, "totalBytes": 18446744073709551615})"},
      {"ledger_mark", R"({"linkId": "a/b", "entries": []})"},
      {"stop_all_watches", "null"},
  };
  CommandFixture f;
  for (const auto& [name, args] : cases) {
    auto answer = f.call(name, Json::parse(args));
    // A success passes with no further check. A failure counts against the test only if its text
    // starts with "invalid args", since the bodies may fail on the /nowhere paths or the
    // unreachable base.
    if (!answer) {
      EXPECT_FALSE(answer.error().starts_with("invalid args")) << name << ": " << answer.error();
    }
  }
}

// Every argument that names a file or folder refuses a NUL byte before the body runs: the
// system would act on the path cut short at it. The other arguments are well formed and name
// real things, so only the refusal can stop the call.
TEST(CommandTable, EveryPathArgumentRefusesANulByte) {
  CommandFixture f;
  testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  testing::write_file(tmp / "a.jpg", "x");
  // The NUL comes right after the real folder's name, or after the real file's name in nul_file.
  // If the path were cut at the NUL, it would name something that exists.
  const std::string nul_dir = dir + std::string(1, '\0') + "x";
  const std::string nul_file = dir + "/a.jpg" + std::string(1, '\0') + "x";
  const std::string link = (tmp / "link").string();
  std::filesystem::create_directory(link);
  // plan_row and up are well-formed templates. Each case copies one and replaces a single field.
  const Json plan_row = Json{{"from", dir + "/a.jpg"}, {"to", dir + "/b.jpg"}};
  const Json up =
      Json{{"client_file_id", "c"},        {"path", dir + "/a.jpg"},         {"filename", "a.jpg"},
           {"content_type", "image/jpeg"}, {"sha256", std::string(64, '0')}, {"size", 1}};
  // with takes args by value and returns the changed copy, so the templates stay intact for later
  // cases.
  auto with = [](Json args, const std::string& key, Json value) {
    args[key] = std::move(value);
    return args;
  };
  // Returns a one-row plan whose from or to field holds nul_file, leaving the other field valid.
  auto bad_plan = [&](const char* field) {
    Json row = plan_row;
    row[field] = nul_file;
    return Json::array({row});
  };
  Json bad_up = up;
  bad_up["path"] = nul_file;
  const Json add = {{"path", link}, {"eventId", "e"}, {"eventTitle", "t"}, {"quality", "standard"}};
  const Json compress = {{"srcPath", dir + "/a.jpg"}, {"tier", "standard"}};
  const Json extract = {{"names", Json::array({"a.jpg"})},
                        {"sourceDir", dir},
                        {"destDir", dir + "/out"},
                        {"matchByStem", false}};
  const Json upload = {{"base", "http://127.0.0.1:9"},
                       {"token", "t"},
                       {"eventId", "e"},
                       {"sessionId", "s"},
                       {"files", Json::array({up})}};
  // Each tuple holds the command, the key expected in the refusal, and the arguments. For
  // apply_rename and upload_files the expected key is the list argument itself, plan or files, not
  // the inner field. The upload case places the bad entry after a good one.
  const std::tuple<const char*, const char*, Json> cases[] = {
      {"add_link", "path", with(add, "path", link + std::string(1, '\0'))},
      {"scope_regrant", "path", Json{{"linkId", "000000000000"}, {"path", nul_dir}}},
      {"start_watch", "root", Json{{"linkId", "l"}, {"root", nul_dir}, {"stableMs", 500}}},
      {"move_ingested", "path", Json{{"path", nul_file}, {"outcome", "success"}}},
      {"compress_tier", "srcPath", with(compress, "srcPath", nul_file)},
      {"compress_tier", "destPath", with(compress, "destPath", nul_dir + "/a.jpg")},
      {"favourites_dest", "parentDir", Json{{"parentDir", nul_dir}}},
      {"extract_client_favourites", "parentDir",
       Json{{"names", Json::array({"a.jpg"})}, {"parentDir", nul_dir}, {"matchByStem", false}}},
      {"extract_selected", "sourceDir", with(extract, "sourceDir", nul_dir)},
      {"extract_selected", "destDir", with(extract, "destDir", nul_dir)},
      {"parse_favorites_csv", "path", Json{{"path", nul_file}}},
      {"plan_rename", "dir", Json{{"dir", nul_dir}, {"prefix", "p"}, {"start", 1}, {"pad", 3}}},
      {"apply_rename", "plan", Json{{"plan", bad_plan("from")}}},
      {"apply_rename", "plan", Json{{"plan", bad_plan("to")}}},
      {"upload_files", "files", with(upload, "files", Json::array({up, bad_up}))},
  };
  ASSERT_TRUE(f.call("add_link", add).has_value());  // the folder cut short is linked already
  for (const auto& [name, key, args] : cases) {
    auto answer = f.call(name, args);
    ASSERT_FALSE(answer.has_value()) << name << " " << key;
    // The expected text is built from each case's key and command, so every case must share the
    // same cause text.
    EXPECT_EQ(answer.error(), fmt::format("invalid args `{}` for command `{}`: a path cannot "
                                          "contain a NUL character",
                                          key, name));
  }
  // The loop must leave no side effects. Only the link added before the loop is listed, no watch
  // is running, a.jpg is still in place, and no compressed output folder was made.
  EXPECT_EQ(Json::parse(*f.call("list_links", Json::object())).size(), 1u);
  EXPECT_EQ(*f.call("active_watches", Json::object()), "[]");
  EXPECT_TRUE(std::filesystem::exists(tmp / "a.jpg"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "Kestrune-compressed"));
}

// A fresh fixture has no links. The answer is compared as the exact text "[]", not parsed.
TEST(CommandTable, ListLinksOnAnEmptyFolderIsAnEmptyArray) {
  CommandFixture f;
  auto answer = f.call("list_links", Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "[]");
}

// A handle whose configuration lookup throws: the call must still be answered, once.
class ThrowingApp : public testing::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  // Throws instead of returning a path or an error text. The next test expects list_links to reach
  // this lookup and the exception's message to come back.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    throw std::runtime_error("boom");
  }
};

// The context is built by hand from the throwing handle, fresh watcher and scope states, and a
// two-thread pool. The answer arrives through the callback into a promise, and get() blocks until
// it is set. A second set_value would throw, so a doubled answer cannot pass unnoticed. The
// expected text is the command name, ": " and the exception's what().
TEST(CommandTable, ABodyThatThrowsIsAnsweredWithAFailureText) {
  testing::TempDir dir;
  ThrowingApp app(dir.path());
  watcher::WatcherState watchers;
  scope::ScopeState scope;
  asio::thread_pool pool(2);
  CommandContext ctx{app, watchers, scope, pool};
  std::promise<CommandAnswer> done;
  dispatch_command(ctx, "list_links", Json::object(),
                   [&](CommandAnswer a) { done.set_value(std::move(a)); });
  auto answer = done.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "list_links: boom");
}

// The 64 calls alternate between two commands. Even-numbered calls use list_links and must
// succeed. Odd-numbered calls use scan_folder with no linkId and must be refused. good is captured
// by value because the callback may run after its loop iteration has ended.
TEST(CommandTable, OverlappingCallsAreEachAnsweredExactlyOnce) {
  CommandFixture f;
  constexpr int kCalls = 64;
  std::atomic<int> answers{0};
  std::atomic<int> failures{0};
  // The latch opens once 64 answers have counted down. It does not by itself catch extra answers.
  std::latch all_done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const bool good = i % 2 == 0;
    dispatch_command(f.ctx, good ? "list_links" : "scan_folder", Json::object(),
                     [&, good](CommandAnswer a) {
                       answers.fetch_add(1);
                       if (a.has_value() != good) failures.fetch_add(1);
                       all_done.count_down();
                     });
  }
  all_done.wait();
  // Joining waits for every pool task to finish. A duplicate answer arriving after the latch
  // opened is then counted before the totals are read.
  f.pool.join();
  EXPECT_EQ(answers.load(), kCalls);
  EXPECT_EQ(failures.load(), 0);
}

// The pool is stopped first so no task can run. got is filled only if dispatch_command answers on
// the calling thread before it returns.
TEST(CommandTable, UnknownNameIsAnsweredWithoutAWorker) {
  CommandFixture f;
  f.pool.stop();
  std::optional<CommandAnswer> got;
  dispatch_command(f.ctx, "nope", Json::object(), [&](CommandAnswer a) { got = std::move(a); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "Command nope not found");
}

// worker_pool_size must be at least 8. The test name ties this floor to uploads that keep a worker
// blocked.
TEST(CommandTable, PoolIsLargeEnoughForBlockedUploads) { EXPECT_GE(worker_pool_size(), 8u); }

// Runs the harness binary as a child process with XDG_CONFIG_HOME pointed at a temp folder. A
// success prints the answer and a newline on stdout, exits with 0, and creates the app's config
// folder under that home. A refusal prints its text and a newline on stderr, exits with 1, and
// writes nothing to stdout.
TEST(Harness, InvokePrintsTheAnswerOrTheFailure) {
  testing::TempDir home;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.path().string()};
  auto listed = testing::run_process({testing::harness_path(), "invoke", "list_links", "{}"}, env);
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, "[]\n");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "com.kestrune.desktop"));

  auto missing =
      testing::run_process({testing::harness_path(), "invoke", "scan_folder", "{}"}, env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "invalid args `linkId` for command `scan_folder`: command scan_folder missing "
            "required key linkId\n");
  EXPECT_EQ(missing.out, "");

  auto unknown =
      testing::run_process({testing::harness_path(), "invoke", "Scan_folder", "{}"}, env);
  EXPECT_EQ(unknown.exit_code, 1);
  // An unknown name uses the same exit code and stream as an argument refusal, with the name
  // echoed as given.
  EXPECT_EQ(unknown.err, "Command Scan_folder not found\n");
}

}  // namespace
}  // namespace kestrune
