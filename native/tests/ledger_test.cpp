// Ledgers and the folder scan on real folders: the file's exact form, lenient reads, merges that
// overlap or die mid-save, the walk's loop rule, and what a scan offers in which order.
#include "folders/ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "folders/links.h"
#include "support/test_support.h"

namespace kestrune::ledger {
namespace {

using testing::CommandFixture;
using testing::TempDir;
using util::Json;

// Sets both access and modification time to ms milliseconds plus 123456 extra nanoseconds.
// AT_SYMLINK_NOFOLLOW stamps a link itself, not its target. For 1700000000123 this is 1700000000 s
// and 123123456 ns. The scans below still report 1700000000123, so mtime_ms keeps whole
// milliseconds only.
void set_mtime(const std::filesystem::path& p, std::int64_t ms) {
  struct ::timespec t[2] = {{ms / 1000, (ms % 1000) * 1000000 + 123456},
                            {ms / 1000, (ms % 1000) * 1000000 + 123456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Writes size bytes of 'x' and stamps the time, so the size and mtime_ms a scan reports are known
// in advance. The default time is the one the ledgers below call t.
void photo(const std::filesystem::path& p, std::size_t size, std::int64_t ms = 1700000000123) {
  testing::write_file(p, std::string(size, 'x'));
  set_mtime(p, ms);
}

// The encoder writes no spaces and puts the fields in the order size, mtime_ms, status. The odd
// ledger holds what must survive a round trip: quotes and backslashes, raw control bytes in a key,
// the largest 64-bit size, non-ASCII names and an empty status.
TEST(LedgerFile, CompactFormAndRoundTrip) {
  EXPECT_EQ(encode_ledger({}), "{}");
  EXPECT_EQ(encode_ledger({{"Day 1/a.jpg", {1, 2, "uploaded"}}}),
            R"({"Day 1/a.jpg":{"size":1,"mtime_ms":2,"status":"uploaded"}})");
  const Ledger odd = {
      {"quote\"back\\slash", {0, 0, ""}},
      {"ctl\n\t\x01\x7f", {18446744073709551615ull, 1, "error"}},
      {"Tomé/€/𝄞.JPG", {5, 6, "weird \"status\""}},
  };
  const std::string text = encode_ledger(odd);
  // A key holding a newline must still leave the whole ledger on one line, so control bytes are
  // escaped rather than written raw.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(parse_ledger(text), odd);
  EXPECT_TRUE(util::parse_strict(text));  // any JSON reader accepts it
  EXPECT_NE(text.find(R"(\u0001)"), std::string::npos);
}

// Reads accept any surrounding whitespace, any field order, unknown extra fields of any shape and
// escaped names, and keep the last of repeated rel_paths. They refuse a missing or mistyped field
// and a size that is negative, fractional, written with an exponent, above 2^64-1 or with a
// leading zero. They also refuse a field repeated inside one entry, a non-object entry, trailing
// text or comma, and a top-level array. A lone surrogate, invalid UTF-8, a raw newline in a
// string, a byte order mark, empty text and 200 levels of nesting are refused too.
TEST(LedgerFile, LenientReads) {
  const Entry e{1, 2, "uploaded"};
  struct Case {
    std::string text;
    std::optional<Ledger> expected;
  };
  const Case cases[] = {
      {"{}", Ledger{}},
      {" \n{ \"a\" : {\"status\":\"uploaded\", \"mtime_ms\":2,\t\"size\":1} }\r\n",
       Ledger{{"a", e}}},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"uploaded","extra":[{"x":{"y":null}},-1.5e3,true]}})",
       Ledger{{"a", e}}},
      {R"({"a":{"size":9,"mtime_ms":9,"status":"error"},"a":{"size":1,"mtime_ms":2,"status":"uploaded"}})",
       Ledger{{"a", e}}},  // a repeated rel_path keeps its last value
      {R"({"\u00e9\ud834\udd1e\/":{"size":1,"mtime_ms":2,"status":"uploaded"}})",
       Ledger{{"é𝄞/", e}}},
      {R"({"a":{"size":1,"mtime_ms":2}})", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":3}})", std::nullopt},
      {R"({"a":{"size":-1,"mtime_ms":2,"status":"x"}})", std::nullopt},
      {R"({"a":{"size":1.0,"mtime_ms":2,"status":"x"}})", std::nullopt},
      {R"({"a":{"size":1e3,"mtime_ms":2,"status":"x"}})", std::nullopt},
      {R"({"a":{"size":18446744073709551616,"mtime_ms":2,"status":"x"}})", std::nullopt},
      {R"({"a":{"size":01,"mtime_ms":2,"status":"x"}})", std::nullopt},
      {R"({"a":{"size":1,"size":1,"mtime_ms":2,"status":"x"}})", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"x","note":1,"note":1}})", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"x"},"b":"uploaded"})", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"x"}} x)", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"x"}}{})", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"x"},})", std::nullopt},
      {R"([{"size":1,"mtime_ms":2,"status":"x"}])", std::nullopt},
      {R"({"\ud834":{"size":1,"mtime_ms":2,"status":"x"}})", std::nullopt},  // lone surrogate
      {"{\"a\xff\":{\"size\":1,\"mtime_ms\":2,\"status\":\"x\"}}", std::nullopt},
      {"{\"a\":{\"size\":1,\"mtime_ms\":2,\"status\":\"x\ny\"}}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {R"({"a":{"size":1,"mtime_ms":2,"status":"x","deep":)" + std::string(200, '[') +
           std::string(200, ']') + "}}",
       std::nullopt},
  };
  // Each failing case prints its text as it stands.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ledger(c.text), c.expected) << c.text;
  }
}

// The hand-written reader against a general JSON parser on thousands of damaged ledgers: where
// the text has no repeated key, both must agree on the result; where it is not JSON at all, the
// reader must refuse it.
std::optional<Ledger> reference(std::string_view text) {
  // Any top-level non-object, any non-object entry, a missing field, or a size or mtime that is
  // not an unsigned integer gives nullopt. Extra fields are ignored, as the reader ignores them.
  auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Ledger out;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_object()) return std::nullopt;
    auto size = value.find("size");
    auto mtime = value.find("mtime_ms");
    auto status = value.find("status");
    if (size == value.end() || mtime == value.end() || status == value.end() ||
        !size->is_number_unsigned() || !mtime->is_number_unsigned() || !status->is_string()) {
      return std::nullopt;
    }
    // Assignment overwrites, so a repeated key would keep its last value as the reader does. Only
    // texts that parse_strict accepts reach this function.
    out[key] = {size->get<std::uint64_t>(), mtime->get<std::uint64_t>(),
                status->get<std::string>()};
  }
  return out;
}

TEST(LedgerFile, AgreesWithAGeneralParserOnDamagedText) {
  // The seeds are an encoder output with escapes, a spaced text with escapes and an extra field of
  // every JSON kind, and the empty ledger.
  const std::string seeds[] = {
      encode_ledger({{"Day 1/a.jpg", {1, 2, "uploaded"}}, {"b\"q\\.JPG", {0, 9, "error"}}}),
      R"( { "é\u00e9" : { "size" : 10 , "mtime_ms" : 0, "status" : "x", "more": [1, -2.5e+3, {"k": null}, true, false, "s"] } } )",
      "{}",
  };
  // Mutations draw from JSON punctuation, digits, number signs, the letters of true, false and
  // null, and 'u' for escapes. They also draw bytes that can form or break UTF-8, including 0xff,
  // which never appears in valid UTF-8, and a control byte.
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\xc3\xa9\xff\x01u";
  // A fixed seed and a linear congruential step make every run apply the same mutations, so a
  // failure repeats. The shift by 33 keeps the 31 high bits, which vary more than the low bits of
  // such a generator.
  std::uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  };
  int agreed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[next() % 3];
    // Each round starts from one of the three seeds and applies 1 to 3 edits.
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      // The position runs up to size inclusive, so an insert can append. Erase and replace skip
      // that last position.
      const std::size_t at = text.empty() ? 0 : next() % (text.size() + 1);
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    const auto mine = parse_ledger(text);
    // Parsing without exceptions yields a discarded value exactly when the text is not JSON.
    const bool is_json = !util::OrderedJson::parse(text, nullptr, false).is_discarded();
    // There are three outcomes. Text that is not JSON must be refused. JSON that parse_strict
    // accepts must read the same as the reference. JSON that parse_strict refuses is not checked.
    if (!is_json) {
      EXPECT_EQ(mine, std::nullopt) << text;
    } else if (util::parse_strict(text)) {
      EXPECT_EQ(mine, reference(text)) << text;
      ++agreed;
    }
  }
  // At least 1000 of the 20000 rounds must have been compared, so the check is not empty.
  EXPECT_GT(agreed, 1000);
}

TEST(LedgerMark, MergesRowsAndCountsEntries) {
  CommandFixture f;
  // Calls ledger_mark through the command table. Each row is [rel_path, size, mtime_ms, status],
  // and the answer is the ledger's entry count as JSON text.
  auto mark = [&](const std::string& id, Json rows) {
    return f.call("ledger_mark", Json{{"linkId", id}, {"entries", rows}});
  };
  // No rows and no ledger: an empty object is written.
  EXPECT_EQ(mark("id1", Json::array()).value(), "0");
  EXPECT_EQ(testing::read_file(ledger_path(f.config.path(), "id1")), "{}");

  // a.jpg appears twice in one call. The later row wins, so the count is 2, not 3.
  EXPECT_EQ(
      mark("id1",
           {{"a.jpg", 1, 2, "error"}, {"b.jpg", 3, 4, "uploaded"}, {"a.jpg", 5, 6, "duplicate"}})
          .value(),
      "2");
  // The status is stored as given; "whatever" is not checked against any list.
  EXPECT_EQ(mark("id1", {{"c.jpg", 7, 8, "whatever"}}).value(), "3");
  const Ledger expected = {
      {"a.jpg", {5, 6, "duplicate"}}, {"b.jpg", {3, 4, "uploaded"}}, {"c.jpg", {7, 8, "whatever"}}};
  EXPECT_EQ(load_from(f.config.path(), "id1"), expected);
  // A call with no rows changes nothing and still answers the full count.
  EXPECT_EQ(mark("id1", Json::array()).value(), "3");
  EXPECT_EQ(parse_ledger(testing::read_file(ledger_path(f.config.path(), "id1"))), expected);

  // A malformed ledger reads as empty and is replaced by this call's rows.
  testing::write_file(ledger_path(f.config.path(), "id2"), R"({"old":{"size":1}})");
  EXPECT_EQ(mark("id2", {{"n.jpg", 1, 1, "uploaded"}}).value(), "1");
  EXPECT_EQ(load_from(f.config.path(), "id2"), (Ledger{{"n.jpg", {1, 1, "uploaded"}}}));

  // A row of another shape fails the call before anything is read or written.
  auto bad = mark("id1", {{"a.jpg", 1, 2}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `entries` for command `ledger_mark`: "))
      << bad.error();
  EXPECT_EQ(load_from(f.config.path(), "id1"), expected);
}

// A directory at k.json.tmp makes writing the temporary file fail with "Is a directory", and the
// error names that path. The ledger keeps its former text, so a save writes beside the file before
// replacing it.
TEST(LedgerMark, FailedSaveKeepsTheFormerFile) {
  CommandFixture f;
  ASSERT_TRUE(
      f.call("ledger_mark", Json{{"linkId", "k"}, {"entries", {{"a.jpg", 1, 2, "uploaded"}}}}));
  const auto path = ledger_path(f.config.path(), "k");
  const std::string before = testing::read_file(path);
  std::filesystem::create_directory(f.config / "ledger" / "k.json.tmp");
  auto answer =
      f.call("ledger_mark", Json{{"linkId", "k"}, {"entries", {{"b.jpg", 1, 2, "uploaded"}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "write " + (f.config / "ledger" / "k.json.tmp").string() + ": Is a directory");
  EXPECT_EQ(testing::read_file(path), before);
}

// Elsewhere ledger_mark accepts ids with no stored link (id1, k), so these refusals come from the
// id's form. No id containing '/' becomes part of a path, and the message reads as though no such
// folder were watched.
TEST(LedgerCommands, IdsWithASlashNameNoLedger) {
  CommandFixture f;
  testing::write_file(f.config / "victim.json", "keep");
  for (const char* id : {"../victim", "a/b", "/"}) {
    const std::string expected = std::string("no watched folder ") + id;
    EXPECT_EQ(f.call("ledger_mark", Json{{"linkId", id}, {"entries", {{"a", 1, 1, "x"}}}}).error(),
              expected);
    EXPECT_EQ(f.call("ledger_reset", Json{{"linkId", id}}).error(), expected);
    EXPECT_EQ(f.call("scan_folder", Json{{"linkId", id}}).error(), expected);
  }
  // A NUL byte would cut the file name short, so it names no ledger either.
  EXPECT_EQ(f.call("ledger_mark",
                   Json{{"linkId", std::string("victim\0x", 8)}, {"entries", Json::array()}})
                .error(),
            std::string("no watched folder victim\0x", 26));
  // No refused call touched victim.json or created the ledger folder.
  EXPECT_EQ(testing::read_file(f.config / "victim.json"), "keep");
  EXPECT_FALSE(std::filesystem::exists(f.config / "ledger"));
}

TEST(LedgerReset, DeletesAndIgnoresAMissingFile) {
  CommandFixture f;
  ASSERT_TRUE(
      f.call("ledger_mark", Json{{"linkId", "k"}, {"entries", {{"a.jpg", 1, 2, "uploaded"}}}}));
  // ledger_reset answers JSON null. The second call finds no file and still succeeds.
  EXPECT_EQ(f.call("ledger_reset", Json{{"linkId", "k"}}).value(), "null");
  EXPECT_FALSE(std::filesystem::exists(ledger_path(f.config.path(), "k")));
  EXPECT_EQ(f.call("ledger_reset", Json{{"linkId", "k"}}).value(), "null");
}

// A writer killed at any moment leaves the former ledger or the new one, never a part.
TEST(LedgerMark, KilledWriterLeavesAParsableLedger) {
  TempDir config;
  for (int round = 0; round < 5; ++round) {
    // Each round forks a writer that marks 200 fresh rows in an endless loop. The parent kills it
    // after 30, 50, 70, 90, then 110 ms, so the kill lands at different points of a save.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child builds its own app on the shared config folder. It never leaves the loop; only
      // SIGKILL ends it.
      testing::RecordingApp app(config.path());
      for (std::uint64_t i = 0;; ++i) {
        std::vector<LedgerRow> rows;
        for (int r = 0; r < 200; ++r) {
          rows.push_back(
              {"f" + std::to_string(i) + "_" + std::to_string(r) + ".jpg", i, i, "uploaded"});
        }
        (void)ledger_mark(app, "kill", rows);
      }
    }
    ::usleep(30000 + 20000 * round);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto path = ledger_path(config.path(), "kill");
    // A kill before the first save completes leaves no ledger, and that round checks nothing.
    if (!std::filesystem::exists(path)) continue;
    // Whatever file sits at the ledger's path must parse in full.
    EXPECT_TRUE(parse_ledger(testing::read_file(path))) << "round " << round;
  }
}

// walk lists every non-folder entry beneath the root whatever its name or type: hidden files, the
// Kestrune-success folder's contents, a dangling link and a named pipe. Links to folders are
// entered. The links back to root and to sub lead nowhere new, so nothing is listed twice.
TEST(Walk, FollowsLinksButNeverLoops) {
  TempDir tmp;
  const auto root = tmp / "root";
  testing::write_file(root / "a.jpg", "a");
  testing::write_file(root / ".hidden.jpg", "h");
  testing::write_file(root / "Kestrune-success" / "s.jpg", "s");
  testing::write_file(root / "sub" / "deep" / "d.jpg", "d");
  testing::write_file(tmp / "outside" / "o.jpg", "o");
  std::filesystem::create_directory_symlink(root, root / "sub" / "up");  // back to the top
  std::filesystem::create_directory_symlink(root / "sub", root / "sub" / "deep" / "again");
  std::filesystem::create_directory_symlink(tmp / "outside", root / "out");     // followed
  std::filesystem::create_symlink(tmp / "nowhere.jpg", root / "dangling.jpg");  // listed
  ::mkfifo((root / "pipe").c_str(), 0600);

  std::vector<std::string> found;
  walk(root.string(), found);
  std::vector<std::string> rel;
  // Each found path is root, '/' and the relative path, so size + 1 strips the root and its slash.
  for (const auto& p : found) rel.push_back(p.substr(root.string().size() + 1));
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{".hidden.jpg", "Kestrune-success/s.jpg", "a.jpg",
                                           "dangling.jpg", "out/o.jpg", "pipe", "sub/deep/d.jpg"}));

  found.clear();
  // A missing root yields an empty list, not an error.
  walk((tmp / "missing").string(), found);
  EXPECT_TRUE(found.empty());
}

// Each folder is walked once however many routes lead to it; a link to a pseudo file system
// full of links (sysfs) is walked to its end; a tree deeper than any path still ends.
TEST(Walk, EntersEachFolderOnceAndEnds) {
  TempDir tmp;
  const auto root = tmp / "root";
  testing::write_file(tmp / "shared" / "s.jpg", "s");
  testing::write_file(root / "a" / "a.jpg", "a");
  std::filesystem::create_directory_symlink(tmp / "shared", root / "a" / "one");
  // shared is reached by two links, and a by its own name and by a-again. Exactly one path to each
  // file is listed. Which route wins depends on the walk's order, so only the ending is checked.
  std::filesystem::create_directory_symlink(tmp / "shared", root / "two");
  std::filesystem::create_directory_symlink(root / "a", root / "a-again");
  std::vector<std::string> found;
  walk(root.string(), found);
  std::vector<std::string> rel;
  for (const auto& p : found) rel.push_back(p.substr(root.string().size() + 1));
  std::sort(rel.begin(), rel.end());
  ASSERT_EQ(rel.size(), 2u) << ::testing::PrintToString(rel);
  EXPECT_TRUE(rel[0] == "a-again/a.jpg" || rel[0] == "a/a.jpg") << rel[0];
  EXPECT_TRUE(rel[1].ends_with("/s.jpg")) << rel[1];

  // This part runs only where sysfs is present. The walk must end, and it must find more than the
  // two photos.
  if (std::filesystem::is_directory("/sys/class")) {
    std::filesystem::create_directory_symlink("/sys", root / "sys");
    found.clear();
    walk(root.string(), found);  // ends: every folder of sysfs is entered once
    EXPECT_GT(found.size(), 2u);
  }
}

TEST(ScanNew, DeepTreeAndSpecialFiles) {
  TempDir tmp;
  const auto root = tmp / "Shoot";
  testing::make_nested_folders(root, 5000, {10, 1500});
  // A named pipe with a photo name, and a link to another pipe, are not offered: only regular
  // files are. The expected list shows photos at depths 10 and 1500 of the d chain.
  ASSERT_EQ(::mkfifo((root / "IMG_0001.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "pipe.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp / "pipe.jpg", root / "link-to-pipe.jpg");
  photo(root / "real.jpg", 3);
  const auto offered = scan_new(root.string(), {});
  std::vector<std::string> rel;
  for (const auto& p : offered) rel.push_back(p.rel_path);
  std::string at10;
  std::string at1500;
  // The first 10 "d/" go to at10 and the other 1490 to at1500. at1500 is then prefixed with at10,
  // giving the 1500-deep path. Offers come in byte order of rel_path.
  for (int i = 0; i < 1500; ++i) (i < 10 ? at10 : at1500) += "d/";
  at1500 = at10 + at1500 + "IMG.jpg";
  at10 += "IMG.jpg";
  EXPECT_EQ(rel, (std::vector<std::string>{at10, at1500, "real.jpg"}));
  testing::remove_deep(root);
}

// A photo with no ledger entry is offered with retry false. A photo whose status is "error", or
// whose size or mtime_ms differs, is offered with retry true. Any other status with matching size
// and time counts as done, even "Error" in another case. Both .jpg and .JPG count, notes.txt does
// not, and Kestrune-compressed is skipped. A file link is offered with its target's size; the
// dangling link and the loop back to root add nothing.
TEST(ScanNew, OffersWhatTheLedgerLacksOrDiffersIn) {
  TempDir tmp;
  const auto root = tmp / "Shoot";
  photo(root / "new.jpg", 10);
  photo(root / "same.jpg", 11);
  photo(root / "dup.JPG", 12);
  photo(root / "err.jpg", 13);
  photo(root / "grown.jpg", 14);
  photo(root / "touched.jpg", 15, 1700000000999);
  photo(root / "odd.jpg", 16);
  photo(root / "B.JPG", 17);
  photo(root / "Day 1" / "IMG_9.JPG", 18);
  photo(root / "IMG_1.JPG", 19);
  photo(root / "notes.txt", 20);
  photo(root / "Kestrune-compressed" / "new.jpg", 21);
  photo(tmp / "elsewhere.jpg", 22);
  std::filesystem::create_symlink(tmp / "elsewhere.jpg", root / "link.jpg");
  std::filesystem::create_symlink(tmp / "gone.jpg", root / "dangling.jpg");
  std::filesystem::create_directory_symlink(root, root / "Day 1" / "loop");

  const std::uint64_t t = 1700000000123;
  const Ledger ledger = {
      {"same.jpg", {11, t, "uploaded"}},    {"dup.JPG", {12, t, "duplicate"}},
      {"err.jpg", {13, t, "error"}},        {"grown.jpg", {1, t, "uploaded"}},
      {"touched.jpg", {15, t, "uploaded"}}, {"odd.jpg", {16, t, "Error"}},
  };
  const auto offered = scan_new(root.string(), ledger);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>> got;
  for (const auto& p : offered) {
    // Byte order puts uppercase names before lowercase, so B.JPG comes first.
    got.emplace_back(p.rel_path, p.size, p.mtime_ms, p.retry);
    EXPECT_EQ(p.path, root.string() + "/" + p.rel_path);
  }
  const decltype(got) expected = {
      {"B.JPG", 17, t, false},     {"Day 1/IMG_9.JPG", 18, t, false},
      {"IMG_1.JPG", 19, t, false}, {"err.jpg", 13, t, true},
      {"grown.jpg", 14, t, true},  {"link.jpg", 22, t, false},
      {"new.jpg", 10, t, false},   {"touched.jpg", 15, 1700000000999, true},
  };
  EXPECT_EQ(got, expected);

  // Everything recorded unchanged: nothing to send.
  Ledger all;
  for (const auto& p : offered) all[p.rel_path] = {p.size, p.mtime_ms, "uploaded"};
  for (const auto& [k, v] : ledger) all.emplace(k, v);
  all["err.jpg"].status = "duplicate";
  EXPECT_TRUE(scan_new(root.string(), all).empty());
}

// scan_folder looks up the link by id, then needs its path to be a folder. A missing path and a
// path naming a file give the same "not reachable" message.
TEST(ScanFolder, LinkLookupReachabilityAndTheLedgerFile) {
  CommandFixture f;
  TempDir shoots;
  photo(shoots / "A" / "a.jpg", 3);
  photo(shoots / "A" / "b.jpg", 4);
  testing::write_file(shoots / "file", "x");
  links::FolderLink a, gone, file;
  a.id = "aaaaaaaaaaaa";
  // The trailing slash is kept, so an offered path is a.path followed directly by rel_path.
  a.path = (shoots / "A").string() + "/";  // the stored form is joined as it stands
  gone.id = "bbbbbbbbbbbb";
  gone.path = "/media/CARD-42/DCIM";
  file.id = "cccccccccccc";
  file.path = (shoots / "file").string();
  for (auto* l : {&a, &gone, &file}) l->event_id = "e";
  ASSERT_TRUE(links::save_to(f.config.path(), {a, gone, file}));

  EXPECT_EQ(f.call("scan_folder", Json{{"linkId", "nope"}}).error(), "no watched folder nope");
  EXPECT_EQ(f.call("scan_folder", Json{{"linkId", gone.id}}).error(),
            "folder is not reachable: /media/CARD-42/DCIM — is the drive plugged in?");
  EXPECT_EQ(f.call("scan_folder", Json{{"linkId", file.id}}).error(),
            "folder is not reachable: " + file.path + " — is the drive plugged in?");

  // a.jpg is marked with its exact size and time, so only b.jpg is offered.
  ASSERT_TRUE(f.call("ledger_mark", Json{{"linkId", a.id},
                                         {"entries", {{"a.jpg", 3, 1700000000123, "uploaded"}}}}));
  const Json offered = Json::parse(f.call("scan_folder", Json{{"linkId", a.id}}).value());
  EXPECT_EQ(offered,
            Json::parse(
                R"([{"path":")" + a.path +
                R"(b.jpg","rel_path":"b.jpg","size":4,"mtime_ms":1700000000123,"retry":false}])"));

  // A ledger that cannot be parsed counts as empty: every photo is new again.
  testing::write_file(ledger_path(f.config.path(), a.id), "{\"a.jpg\":");
  // The truncated ledger fails to parse. Both photos come back, a.jpg first, with retry false
  // since no entry exists.
  const Json again = Json::parse(f.call("scan_folder", Json{{"linkId", a.id}}).value());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["rel_path"], "a.jpg");
  EXPECT_EQ(again[0]["retry"], false);
}

// Runs the harness as a separate process, with XDG_CONFIG_HOME pointing at home, where links are
// saved under the app's folder. Answers print on stdout with a newline; failures go to stderr with
// exit code 1.
TEST(ScanFolder, ThroughTheHarness) {
  TempDir home;
  TempDir shoots;
  photo(shoots / "x.jpg", 5);
  links::FolderLink link;
  link.id = links::link_id(shoots.path().string());
  link.path = shoots.path().string();
  link.event_id = "e";
  ASSERT_TRUE(links::save_to(home / "com.kestrune.desktop", {link}));
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.path().string()};
  auto run = [&](const std::string& name, const std::string& args) {
    return testing::run_process({testing::harness_path(), "invoke", name, args}, env);
  };
  // The row is marked error with mtime 1, so x.jpg returns with retry true. The link path has no
  // trailing slash, so "/x.jpg" is joined to it.
  auto marked =
      run("ledger_mark", R"({"linkId":")" + link.id + R"(","entries":[["x.jpg",5,1,"error"]]})");
  EXPECT_EQ(marked.out, "1\n") << marked.err;
  auto scanned = run("scan_folder", R"({"linkId":")" + link.id + R"("})");
  EXPECT_EQ(scanned.out,
            R"([{"path":")" + link.path +
                R"(/x.jpg","rel_path":"x.jpg","size":5,"mtime_ms":1700000000123,"retry":true}])"
                "\n")
      << scanned.err;
  auto unplugged = run("scan_folder", R"({"linkId":"nope"})");
  EXPECT_EQ(unplugged.exit_code, 1);
  EXPECT_EQ(unplugged.err, "no watched folder nope\n");
}

}  // namespace
}  // namespace kestrune::ledger
