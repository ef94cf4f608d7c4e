// The link store: its file layout byte for byte, lenient reads, path normal form, ids, tiers,
// writers that overlap or die mid-save, and the nesting limit that every JSON reader shares.
#include "folders/links.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "folders/ledger.h"
#include "support/test_support.h"
#include "uploader/http.h"
#include "util/json.h"
#include "util/sha256.h"

namespace kestrune::links {
namespace {

using testing::TempDir;

// Builds a link with the given id and path and a fixed event_id, leaving every other field at its
// FolderLink default. The expected texts below rely on those defaults: quality "standard", active
// true, file_originals false, uploaded 0, no last sync and no bookmark.
FolderLink sample(std::string id, std::string path) {
  FolderLink link;
  link.id = std::move(id);
  link.path = std::move(path);
  link.event_id = "ev-1";
  return link;
}

// An empty list is saved as exactly the two characters "[]", with no newline and none of the
// indentation used for non-empty lists.
TEST(LinkStore, EmptyListIsTwoCharacters) {
  TempDir dir;
  ASSERT_TRUE(save_to(dir.path(), {}));
  EXPECT_EQ(testing::read_file(dir / "folders.json"), "[]");
}

TEST(LinkStore, PrettyLayoutByteForByte) {
  TempDir dir;
  // The path mixes an ampersand, a non-ASCII letter, double quotes and a backslash. The expected
  // text shows that only the quotes and the backslash are escaped, while "&" and "é" are written
  // as they are.
  FolderLink a = sample("0123456789ab", "/Shoots/Ana & Tomé \"day\"\\1");
  a.event_title = "Wedding\n2026";
  a.quality = "max";
  // The largest unsigned 64-bit value, which must come out as a plain integer with no rounding.
  a.uploaded = 18446744073709551615ull;
  FolderLink b = sample("ba9876543210", "/x");
  b.active = false;
  b.file_originals = true;
  b.last_sync_ms = 1765800000123;
  b.bookmark = "AAEC";
  ASSERT_TRUE(save_to(dir.path(), {a, b}));
  // Every record writes its keys in one fixed order with a two-space indent and no final newline.
  // A missing last_sync_ms is still written as null, but a missing bookmark is left out entirely.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"0123456789ab\",\n"
      "    \"path\": \"/Shoots/Ana & Tomé \\\"day\\\"\\\\1\",\n"
      "    \"event_id\": \"ev-1\",\n"
      "    \"event_title\": \"Wedding\\n2026\",\n"
      "    \"quality\": \"max\",\n"
      "    \"active\": true,\n"
      "    \"file_originals\": false,\n"
      "    \"uploaded\": 18446744073709551615,\n"
      "    \"last_sync_ms\": null\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"ba9876543210\",\n"
      "    \"path\": \"/x\",\n"
      "    \"event_id\": \"ev-1\",\n"
      "    \"event_title\": \"\",\n"
      "    \"quality\": \"standard\",\n"
      "    \"active\": false,\n"
      "    \"file_originals\": true,\n"
      "    \"uploaded\": 0,\n"
      "    \"last_sync_ms\": 1765800000123,\n"
      "    \"bookmark\": \"AAEC\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(testing::read_file(dir / "folders.json"), expected);
  // The temporary file the save writes through is gone once save_to has returned true.
  EXPECT_FALSE(std::filesystem::exists(dir / "folders.json.tmp"));
  // Reading the file back yields records equal to the ones saved, so every escape round-trips.
  EXPECT_EQ(load_from(dir.path()), (std::vector<FolderLink>{a, b}));
}

TEST(LinkStore, CompactFormForThePage) {
  FolderLink a = sample("id", "/p");
  // Converting a link to OrderedJson keeps the same key order as the file, and dump_compact drops
  // every space and newline.
  util::OrderedJson j = a;
  EXPECT_EQ(util::dump_compact(j),
            R"({"id":"id","path":"/p","event_id":"ev-1","event_title":"","quality":"standard",)"
            R"("active":true,"file_originals":false,"uploaded":0,"last_sync_ms":null})");
}

TEST(LinkStore, MinimalRecordGetsDefaultsAndGainsKeysWhenSaved) {
  TempDir dir;
  // The unknown "extra" key is ignored on read and dropped on the next save. A null bookmark reads
  // as absent, and the other missing fields take their defaults.
  testing::write_file(dir / "folders.json",
                      R"([{"path": "/p", "event_id": "e", "id": "abc", "extra": {"x": 1},
                          "bookmark": null, "last_sync_ms": null}])");
  auto links = load_from(dir.path());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].id, "abc");
  EXPECT_EQ(links[0].event_title, "");
  EXPECT_EQ(links[0].quality, "standard");
  EXPECT_TRUE(links[0].active);
  EXPECT_FALSE(links[0].file_originals);
  EXPECT_EQ(links[0].uploaded, 0u);
  EXPECT_FALSE(links[0].last_sync_ms);
  EXPECT_FALSE(links[0].bookmark);
  ASSERT_TRUE(save_to(dir.path(), links));
  const auto text = testing::read_file(dir / "folders.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("bookmark"), std::string::npos);
  // After the save, last_sync_ms is written as null while bookmark is still omitted, as in the
  // pretty layout.
  EXPECT_NE(text.find("\"last_sync_ms\": null"), std::string::npos);
}

// load_from keeps the stored tier text, so "max" stays "max" even though normalize_quality would
// turn it into "maximum".
TEST(LinkStore, StoredTierTextIsKeptAsIs) {
  TempDir dir;
  testing::write_file(dir / "folders.json",
                      R"([{"id": "a", "path": "/p", "event_id": "e", "quality": "max"}])");
  auto links = load_from(dir.path());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].quality, "max");
}

TEST(LinkStore, AnyFaultReadsAsEmpty) {
  const char* good = R"({"id": "a", "path": "/p", "event_id": "e"})";
  // Reading is all or nothing: one bad entry, a repeated key, a wrong type, a negative or
  // fractional counter, a null title, or invalid UTF-8 anywhere all make the whole list read as
  // empty.
  const std::string cases[] = {
      "",
      "not json",
      "{}",
      R"([{"id": "a", "path": "/p"}])",                                   // event_id missing
      std::string("[") + good + "] x",                                    // trailing text
      std::string("[") + good + "]" + std::string("\0 x", 3),             // text after a NUL
      std::string("[") + good + ", 3]",                                   // one bad entry
      R"([{"id": "a", "path": "/p", "event_id": "e", "id": "b"}])",       // key twice
      R"([{"id": "a", "path": "/p", "event_id": "e", "active": 1}])",     // wrong type
      R"([{"id": "a", "path": "/p", "event_id": "e", "uploaded": -1}])",  // negative counter
      R"([{"id": "a", "path": "/p", "event_id": "e", "uploaded": 1.5}])",
      R"([{"id": "a", "path": "/p", "event_id": "e", "event_title": null}])",
      std::string("[{\"id\": \"a\", \"path\": \"/p\xff\", \"event_id\": \"e\"}]"),  // bad UTF-8
  };
  // Each case gets a fresh folder so that no file is left over from the case before.
  for (const auto& text : cases) {
    TempDir dir;
    testing::write_file(dir / "folders.json", text);
    EXPECT_TRUE(load_from(dir.path()).empty()) << text;
  }
  TempDir dir;
  // White space after the closing bracket is allowed, unlike other trailing text.
  testing::write_file(dir / "folders.json", std::string("[") + good + "]\n\t ");
  EXPECT_EQ(load_from(dir.path()).size(), 1u);
  // A folder with no store file reads as an empty list, not as an error.
  TempDir missing;
  EXPECT_TRUE(load_from(missing.path()).empty());
}

// Every JSON reader, given a document of `levels` levels in all: what it makes of it, in the
// way each reader treats input it cannot read.
TEST(JsonNesting, EveryReaderRefusesDeeperThanTheLimitInItsOwnWay) {
  // Each reader returns a short text describing its result; at_limit is the text expected at
  // exactly kMaxDepth levels and beyond the text expected past it.
  struct Reader {
    const char* name;
    std::function<std::string(std::size_t levels)> read;
    std::string at_limit;
    std::string beyond;
  };
  const Reader readers[] = {
      {"link store",
       [](std::size_t levels) {
         TempDir dir;
         // The outer array and the record use two of the levels, so the nested value supplies
         // levels - 2.
         testing::write_file(dir / "folders.json",
                             R"([{"id": "a", "path": "/p", "event_id": "e", "x": )" +
                                 testing::nested_json(levels - 2) + "}]");
         const auto read = load_from(dir.path());
         const auto for_change = load_for_change(dir.path());
         return fmt::format("{} read, {} for a change{}", read.size(), for_change.links.size(),
                            for_change.unreadable ? ", unreadable" : "");
       },
       "1 read, 1 for a change", "0 read, 0 for a change, unreadable"},
      {"ledger",
       [](std::size_t levels) {
         TempDir dir;
         std::filesystem::create_directories(dir / "ledger");
         // The outer object and the entry object use two levels, as with the link store.
         testing::write_file(dir / "ledger/L.json",
                             R"({"a.jpg": {"size": 1, "mtime_ms": 2, "status": "uploaded", "x": )" +
                                 testing::nested_json(levels - 2) + "}}");
         return fmt::format("entries: {}", ledger::load_from(dir.path(), "L").size());
       },
       "entries: 1", "entries: 0"},
      {"service reply",
       [](std::size_t levels) {
         // Only the outer reply object comes before the nested value, so the value supplies levels
         // - 1. A reply that cannot be read gives a null body.
         const auto reply = uploader::http::as_json(
             {200, R"({"session_token": "t", "user": )" + testing::nested_json(levels - 1) + "}"});
         return std::string(reply.body.is_null() ? "null" : "read");
       },
       "read", "null"},
      {"command arguments",
       [](std::size_t levels) {
         // parse_bounded reports too_deep as an error distinct from not_json, so the lambda maps
         // each error to its own text.
         const auto args =
             util::parse_bounded(R"({"linkId": )" + testing::nested_json(levels - 1) + "}");
         if (args) return std::string("read");
         return std::string(args.error() == util::ParseFault::too_deep ? "too deep" : "not json");
       },
       "read", "too deep"},
  };
  for (const auto& reader : readers) {
    // kMaxDepth levels are read, one more level is refused, and very deep input must be refused in
    // exactly the same way as one level too many.
    EXPECT_EQ(reader.read(util::kMaxDepth), reader.at_limit) << reader.name;
    EXPECT_EQ(reader.read(util::kMaxDepth + 1), reader.beyond) << reader.name;
    EXPECT_EQ(reader.read(100'000), reader.beyond) << reader.name;
  }
  // Past the limit a syntax fault still counts as what it is.
  const auto broken = util::parse_bounded(testing::nested_json(util::kMaxDepth + 1) + ",");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), util::ParseFault::not_json);
}

TEST(LinkStore, WriterKeepsAnUnreadableStoreAsideOnlyWhenItSaves) {
  const std::string damaged = "[{\"id\": truncated";
  auto asides = [](const TempDir& dir) {
    // Collects the contents of every file whose name begins "folders.json.unreadable-", whatever
    // follows that prefix.
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("folders.json.unreadable-")) {
        texts.push_back(testing::read_file(e.path()));
      }
    }
    return texts;
  };
  TempDir dir;
  testing::write_file(dir / "folders.json", damaged);
  auto store = load_for_change(dir.path());
  // load_for_change flags the damage instead of silently returning an empty list, so a writer can
  // tell that an empty result does not mean an empty store.
  EXPECT_TRUE(store.unreadable);
  EXPECT_TRUE(store.links.empty());
  // Reading alone changes nothing on disk.
  EXPECT_EQ(testing::read_file(dir / "folders.json"), damaged);
  EXPECT_TRUE(asides(dir).empty());

  // A save that fails leaves the damaged store where it was, with nothing beside it.
  std::filesystem::create_directory(dir / "folders.json.tmp");
  store.links.push_back(sample("a", "/a"));
  // The save fails because a directory sits where the temporary file would be written.
  EXPECT_FALSE(save_change(dir.path(), store));
  EXPECT_EQ(testing::read_file(dir / "folders.json"), damaged);
  EXPECT_TRUE(asides(dir).empty());

  // A save that happens keeps the old text aside once and writes the new list.
  std::filesystem::remove(dir / "folders.json.tmp");
  ASSERT_TRUE(save_change(dir.path(), store));
  // Exactly one copy of the damaged text is kept aside.
  EXPECT_EQ(asides(dir), std::vector<std::string>{damaged});
  EXPECT_EQ(load_from(dir.path()), store.links);

  TempDir missing;
  // A missing store is not counted as unreadable.
  EXPECT_FALSE(load_for_change(missing.path()).unreadable);
}

TEST(LinkStore, SaveFailuresNameTheStep) {
  TempDir dir;
  testing::write_file(dir / "blocker", "file");
  // "blocker" is a regular file, so creating a folder inside it fails. The error names the step
  // and the path, followed by the system's message.
  auto made = save_to(dir / "blocker" / "sub", {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "mkdir " + (dir / "blocker" / "sub").string() + ": Not a directory");

  // A folder in the place of the store makes the rename fail.
  std::filesystem::create_directories(dir / "cfg" / "folders.json" / "x");
  // The folder in the way is not empty, so renaming the temporary file onto it cannot succeed.
  // Only the prefix is checked, because the message after it is not pinned.
  auto committed = save_to(dir / "cfg", {});
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().starts_with("commit links: ")) << committed.error();

  // A folder in the place of the temporary file makes the write fail.
  std::filesystem::create_directories(dir / "cfg2" / "folders.json.tmp");
  auto written = save_to(dir / "cfg2", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "write " + (dir / "cfg2" / "folders.json.tmp").string() + ": Is a directory");
}

TEST(LinkStore, NormalFormAndIds) {
  // Backslashes become slashes and trailing slashes are removed, while an empty or all-slash path
  // becomes "/". Doubled inner slashes, "." segments and letter case are left as they are.
  const std::pair<const char*, const char*> forms[] = {
      {"", "/"},
      {"/", "/"},
      {"///", "/"},
      {"/Volumes/Card/", "/Volumes/Card"},
      {"C:\\Shoots\\Day1\\", "C:/Shoots/Day1"},
      {"/a//b", "/a//b"},
      {"/a/./b", "/a/./b"},
      {"/Photos", "/Photos"},
  };
  for (const auto& [in, out] : forms) EXPECT_EQ(normalize(in), out) << in;

  // An id is the first 12 hex characters of the SHA-256 of the normalized path. Paths that
  // normalize alike therefore share an id, and paths that differ only in case do not.
  EXPECT_EQ(link_id("abc"), util::sha256_hex("abc").substr(0, 12));
  EXPECT_EQ(link_id("abc"), "ba7816bf8f01");
  EXPECT_EQ(link_id("abc/"), link_id("abc"));
  EXPECT_EQ(link_id("/photos"), link_id("/photos/"));
  EXPECT_EQ(link_id("/photos"), link_id("\\photos"));
  EXPECT_NE(link_id("/Photos"), link_id("/photos"));
}

TEST(LinkStore, TierNames) {
  // Only exact lower-case spellings are recognised as aliases. Any other input, including a
  // different case or a leading space, becomes "standard".
  const std::pair<const char*, const char*> tiers[] = {
      {"max", "maximum"},
      {"maximum", "maximum"},
      {"high", "high_resolution"},
      {"hi_res", "high_resolution"},
      {"high_resolution", "high_resolution"},
      {"original", "original"},
      {"originals", "original"},
      {"standard", "standard"},
      {"", "standard"},
      {"Max", "standard"},
      {" max", "standard"},
      {"HIGH", "standard"},
  };
  for (const auto& [in, out] : tiers) EXPECT_EQ(normalize_quality(in), out) << in;
  EXPECT_EQ(default_quality(), "standard");
}

TEST(LinkStore, OverlappingWritersUnderTheLockKeepEveryChange) {
  TempDir dir;
  std::vector<FolderLink> initial;
  for (int i = 0; i < 8; ++i)
    initial.push_back(sample("id" + std::to_string(i), "/p" + std::to_string(i)));
  ASSERT_TRUE(save_to(dir.path(), initial));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // Each thread increments only its own record, at index i, 25 times.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        // The lock covers the load, the change and the save together; without it, one thread could
        // overwrite another thread's increment with an older list.
        std::lock_guard lock(store_mutex());
        auto store = load_for_change(dir.path());
        ASSERT_FALSE(store.unreadable);
        store.links[i].uploaded += 1;
        ASSERT_TRUE(save_change(dir.path(), store));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto links = load_from(dir.path());
  ASSERT_EQ(links.size(), 8u);
  // Eight threads each made 25 changes under the lock, so every counter must end at exactly 25.
  for (const auto& link : links) EXPECT_EQ(link.uploaded, 25u) << link.id;
}

TEST(LinkStore, KilledWriterLeavesAParsableStore) {
  TempDir dir;
  std::vector<FolderLink> big;
  // 2000 records with 200-character paths make each save slow enough that a kill is likely to land
  // in the middle of one.
  for (int i = 0; i < 2000; ++i)
    big.push_back(sample("id" + std::to_string(i), std::string(200, 'p')));
  ASSERT_TRUE(save_to(dir.path(), big));
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves in an endless loop until the kill; the parent waits 2000, 5000, 8000,
      // 11000 and then 14000 microseconds over the five attempts.
      for (;;) (void)save_to(dir.path(), big);
    }
    ::usleep(static_cast<useconds_t>(2000 + attempt * 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Whenever the kill lands, the store must still read as the whole list of 2000, never as a
    // partly written file.
    EXPECT_EQ(load_from(dir.path()).size(), 2000u) << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace kestrune::links
