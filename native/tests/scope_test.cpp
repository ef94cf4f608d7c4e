// Folder access grants on real folders: our bookmark records, start-up restoring of every link
// with and without a sandbox, the stale-link set and re-granting.
#include "folders/scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "folders/links.h"
#include "platform/bookmark.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace kestrune::scope {
namespace {

using links::FolderLink;
using testing::CommandFixture;
using testing::TempDir;
using util::Json;

// Sets or clears APP_SANDBOX_CONTAINER_ID for one test.
class Sandbox {
 public:
  // The destructor always unsets the variable, whatever it held before the test, so each test
  // leaves it cleared. A loop that builds one Sandbox per pass gets a fresh setting each time.
  explicit Sandbox(bool on) {
    if (on) {
      ::setenv("APP_SANDBOX_CONTAINER_ID", "", 1);  // the empty value counts too
    } else {
      ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    }
  }
  ~Sandbox() { ::unsetenv("APP_SANDBOX_CONTAINER_ID"); }
};

// The bookmark is optional so that tests can store a link that never had one (nullopt) separately
// from a link whose bookmark text is present but unusable. event_id is fixed because no test here
// looks at it.
FolderLink link_at(std::string id, std::string path, std::optional<std::string> bookmark) {
  FolderLink link;
  link.id = std::move(id);
  link.path = std::move(path);
  link.event_id = "ev";
  link.bookmark = std::move(bookmark);
  return link;
}

// canonical resolves symlinks and "." components and throws if the path is missing. Expectations
// therefore name the folder a bookmark really leads to, e.g. root/via becomes root/A.
std::string real_path(const std::filesystem::path& p) {
  return std::filesystem::canonical(p).string();
}

// The bookmark is made through the symlink "via", yet the claim reports the resolved folder A, not
// the path the bookmark was made from.
TEST(Bookmark, ClaimFindsTheFolderAndTellsWhenItWasReplaced) {
  TempDir root;
  std::filesystem::create_directories(root / "A");
  std::filesystem::create_directory_symlink(root / "A", root / "via");
  auto made = platform::bookmark((root / "via").string());
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(util::base64_decode(*made));  // canonical standard Base64

  auto claimed = platform::claim(*made);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->path, real_path(root / "A"));
  EXPECT_FALSE(claimed->stale);

  // Another folder now stands at the path: it still resolves, but the bookmark is stale.
  std::filesystem::rename(root / "A", root / "A-old");
  // Renaming keeps the original folder alive at A-old, so the new A is a different folder at the
  // bookmarked path. The claim still succeeds but flags it stale.
  std::filesystem::create_directories(root / "A");
  claimed = platform::claim(*made);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->stale);

  // Once nothing stands at the path, claim fails with the resolve error instead of returning a
  // stale result.
  std::filesystem::remove_all(root / "A");
  EXPECT_EQ(platform::claim(*made).error(), "resolve bookmark: No such file or directory");
}

// The exact error strings are pinned. bookmark() names the path and appends the system error text.
// claim() reports text that is not Base64 separately from decodable bytes that are not a folder
// bookmark.
TEST(Bookmark, FailureTexts) {
  TempDir root;
  testing::write_file(root / "file.jpg", "x");
  const std::string missing = (root / "missing").string();
  EXPECT_EQ(platform::bookmark(missing).error(),
            "bookmark " + missing + ": No such file or directory");
  const std::string file = (root / "file.jpg").string();
  EXPECT_EQ(platform::bookmark(file).error(), "bookmark " + file + ": Not a directory");

  EXPECT_EQ(platform::claim("Zg").error(), "bookmark is not base64: invalid length 2");
  EXPECT_EQ(platform::claim("Zh==").error(),
            "bookmark is not base64: invalid last symbol 'h' at offset 1");
  EXPECT_EQ(platform::claim(util::base64_encode("a macOS bookmark")).error(),
            "resolve bookmark: not a folder bookmark");
  EXPECT_EQ(platform::claim("").error(), "resolve bookmark: not a folder bookmark");
}

struct RehydrateCase {
  const char* name;
  bool sandboxed;
  bool expect_stale;
};

TEST(Rehydrate, LinksWithoutABookmarkAreStaleOnlyInASandbox) {
  TempDir root;
  std::filesystem::create_directories(root / "A");
  const std::string good = platform::bookmark((root / "A").string()).value();
  // Each pass gets its own Sandbox and fixture, so the environment and the config folder start
  // fresh. The same five links are judged differently only by the sandbox setting.
  for (bool sandboxed : {false, true}) {
    Sandbox env(sandboxed);
    CommandFixture f;
    // Outside a sandbox, the links with no bookmark or an empty one are kept. Inside a sandbox
    // they are stale. Text that is not Base64 and bytes that are not a bookmark are stale either
    // way. "good" resolves to its own stored path, so it is never listed.
    const std::vector<FolderLink> links = {
        link_at("none", "/nowhere/none", std::nullopt),
        link_at("empty", "/nowhere/empty", ""),
        link_at("notb64", "/nowhere/x", "!!!!"),
        link_at("foreign", "/nowhere/y", util::base64_encode("other system's bytes")),
        link_at("good", (root / "A").string(), good),
    };
    ASSERT_TRUE(links::save_to(f.config.path(), links));
    // A byte copy of the store taken before rehydrate lets the test prove afterwards that no
    // rewrite happened.
    const std::string before = testing::read_file(f.config / "folders.json");

    const auto stale = rehydrate(f.app, f.scope);
    const std::vector<std::string> expected =
        sandboxed ? std::vector<std::string>{"none", "empty", "notb64", "foreign"}
                  : std::vector<std::string>{"notb64", "foreign"};
    EXPECT_EQ(stale, expected) << sandboxed;  // store order
    // scope_stale answers the same ids sorted, while rehydrate returns them in store order, so the
    // expectation is sorted before comparing as JSON.
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Json::parse(f.call("scope_stale", Json::object()).value()), Json(sorted));
    // Nothing moved and nothing was renewed: the store is not written.
    EXPECT_EQ(testing::read_file(f.config / "folders.json"), before);
  }
}

TEST(Rehydrate, AdoptsAMovedFolderAndRenewsAStaleBookmark) {
  Sandbox env(false);
  TempDir root;
  std::filesystem::create_directories(root / "New");
  std::filesystem::create_directories(root / "Same");
  std::filesystem::create_directories(root / "Kept");
  // "moved": stored at Old (gone), its bookmark leads to New.
  const std::string to_new = platform::bookmark((root / "New").string()).value();
  // "renewed": its folder was replaced in place, so the claim says stale.
  std::filesystem::create_directories(root / "Renewed");
  const std::string old_renewed = platform::bookmark((root / "Renewed").string()).value();
  std::filesystem::rename(root / "Renewed", root / "Renewed-old");  // keeps its inode in use
  std::filesystem::create_directories(root / "Renewed");
  // "same": stored with a trailing "/" and through a "." component: the same folder.
  const std::string same = platform::bookmark((root / "Same").string()).value();

  CommandFixture f;
  // "moved" has its stored path replaced by the canonical New and keeps its bookmark. "renewed"
  // keeps its path but gets a fresh bookmark because its claim is stale. "same" differs from the
  // canonical path only by "." and a trailing "/", and is left exactly as stored.
  const std::vector<FolderLink> links = {
      link_at("moved", (root / "Old").string(), to_new),
      link_at("renewed", (root / "Renewed").string(), old_renewed),
      link_at("same", (root / "." / "Same").string() + "/", same),
  };
  ASSERT_TRUE(links::save_to(f.config.path(), links));
  // Every link was adopted, renewed or already fine, so nothing is reported stale even though the
  // store was rewritten.
  EXPECT_TRUE(rehydrate(f.app, f.scope).empty());

  const auto after = links::load_from(f.config.path());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].id, "moved");
  EXPECT_EQ(after[0].path, real_path(root / "New"));
  EXPECT_EQ(after[0].bookmark, to_new);
  // The renewed link keeps the stored path text; only its bookmark changes.
  EXPECT_EQ(after[1].path, (root / "Renewed").string());
  ASSERT_TRUE(after[1].bookmark);
  EXPECT_NE(*after[1].bookmark, old_renewed);
  EXPECT_FALSE(platform::claim(*after[1].bookmark).value().stale);
  // Whole-record equality shows that "same" kept its non-canonical path text, so "." and a
  // trailing "/" do not count as a move.
  EXPECT_EQ(after[2], links[2]);
  // No temporary file may remain beside the store after the write.
  EXPECT_FALSE(std::filesystem::exists(f.config / "folders.json.tmp"));

  // A second start finds nothing to change and writes nothing.
  const auto stamp = std::filesystem::last_write_time(f.config / "folders.json");
  const std::string bytes = testing::read_file(f.config / "folders.json");
  EXPECT_TRUE(rehydrate(f.app, f.scope).empty());
  EXPECT_EQ(testing::read_file(f.config / "folders.json"), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(f.config / "folders.json"), stamp);
}

// A leftover id is cleared rather than kept when the store has no links. The store file is not
// created just to record that nothing exists.
TEST(Rehydrate, EmptyStoreEmptiesTheSetAndWritesNothing) {
  CommandFixture f;
  f.scope.stale = {"left-over"};
  EXPECT_TRUE(rehydrate(f.app, f.scope).empty());
  EXPECT_TRUE(f.scope.stale.empty());
  EXPECT_FALSE(std::filesystem::exists(f.config / "folders.json"));
}

TEST(ScopeStale, ByteOrderAndPoisoning) {
  Sandbox env(true);
  CommandFixture f;
  ASSERT_TRUE(links::save_to(
      f.config.path(), {link_at("b", "/x/b", std::nullopt), link_at("a", "/x/a", std::nullopt),
                        link_at("B", "/x/B", std::nullopt), link_at("a", "/x/a2", std::nullopt)}));
  // rehydrate keeps store order and the duplicate id "a". scope_stale lists each id once in byte
  // order, so uppercase "B" comes before "a".
  EXPECT_EQ(rehydrate(f.app, f.scope), (std::vector<std::string>{"b", "a", "B", "a"}));
  EXPECT_EQ(f.call("scope_stale", Json::object()).value(), R"(["B","a","b"])");

  // With the poisoned flag set, the command fails instead of reading the set.
  f.scope.poisoned = true;
  EXPECT_EQ(f.call("scope_stale", Json::object()).error(), "scope state poisoned");
}

TEST(ScopeRegrant, StoresTheGrantAndClearsTheIdOnlyOnSuccess) {
  Sandbox env(true);
  TempDir root;
  std::filesystem::create_directories(root / "Elsewhere");
  CommandFixture f;
  ASSERT_TRUE(
      links::save_to(f.config.path(), {link_at("k1", (root / "Gone").string(), std::nullopt),
                                       link_at("k2", "/x/2", std::nullopt)}));
  (void)rehydrate(f.app, f.scope);
  auto stale = [&] { return f.call("scope_stale", Json::object()).value(); };
  ASSERT_EQ(stale(), R"(["k1","k2"])");

  // An unknown id fails before any bookmark is made. A path that cannot be bookmarked fails with
  // bookmark()'s own text. Neither failure changes the stale set.
  EXPECT_EQ(f.call("scope_regrant", Json{{"linkId", "zz"}, {"path", "/"}}).error(),
            "no such watched folder: zz");
  const std::string missing = (root / "Missing").string();
  EXPECT_EQ(f.call("scope_regrant", Json{{"linkId", "k1"}, {"path", missing}}).error(),
            "bookmark " + missing + ": No such file or directory");
  EXPECT_EQ(stale(), R"(["k1","k2"])");

  const std::string other = (root / "Elsewhere").string();
  // Success answers JSON null and drops k1 from the set.
  EXPECT_EQ(f.call("scope_regrant", Json{{"linkId", "k1"}, {"path", other}}).value(), "null");
  EXPECT_EQ(stale(), R"(["k2"])");
  const auto after = links::load_from(f.config.path());
  EXPECT_EQ(after[0].id, "k1");
  // The path is stored as given, not canonicalised, while its new bookmark claims to the canonical
  // folder.
  EXPECT_EQ(after[0].path, other);
  ASSERT_TRUE(after[0].bookmark);
  EXPECT_EQ(platform::claim(*after[0].bookmark).value().path, real_path(root / "Elsewhere"));

  // Removing a stale link leaves its id listed until the next start.
  EXPECT_EQ(f.call("remove_link", Json{{"id", "k2"}}).value(), "null");
  EXPECT_EQ(stale(), R"(["k2"])");
}

}  // namespace
}  // namespace kestrune::scope
