// The one comparison of files: what tells the same file, and what a remount keeps, on real files.
#include "util/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/test_support.h"
#include "util/fd.h"

namespace kestrune::util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Looks the path up relative to the working folder; a failed lookup is recorded as a test failure,
// and a default FileIdentity is returned so the remaining checks still run.
FileIdentity look(const fs::path& path, Links links = Links::not_followed) {
  const auto found = identity_at(BaseFolder::working(), path, links);
  EXPECT_TRUE(found.has_value()) << path;
  return found.value_or(FileIdentity{});
}

// Both the access and the modification time are set; with AT_SYMLINK_NOFOLLOW, a path that is a
// link gets its own time changed rather than its target's.
void set_time(const fs::path& path, std::int64_t sec, long nsec) {
  const struct timespec when[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileIdentity, TellsTheSameFileAndTheSameStamp) {
  struct Case {
    const char* what;
    // Makes "b" from "a" (both in the folder) in some way.
    std::function<void(const fs::path& a, const fs::path& b)> make;
    bool same_file;
    bool same_stamp;
  };
  // Every case starts from "a" holding "photo bytes" at 1'700'000'000 s and 0 ns, so a stamp
  // differs only through the size or time each case changes.
  const Case cases[] = {
      {"renamed", [](auto& a, auto& b) { fs::rename(a, b); }, true, true},
      {"a hard link", [](auto& a, auto& b) { fs::create_hard_link(a, b); }, true, true},
      {"written to after",
       [](auto& a, auto& b) {
         fs::rename(a, b);
         write_file(b, "photo bytes, longer now");
       },
       true, false},
      {"only its time changed",
       [](auto& a, auto& b) {
         fs::rename(a, b);
         set_time(b, 1'700'000'002, 0);
       },
       true, false},
      {"a time one nanosecond off",
       [](auto& a, auto& b) {
         fs::rename(a, b);
         set_time(b, 1'700'000'000, 1);
       },
       true, false},
      {"a copy with its size and time",
       [](auto& a, auto& b) {
         // copy_file does not carry the modification time over, so the copy is given the
         // original's time; same size and time then make the stamp equal while the file differs.
         fs::copy_file(a, b);
         set_time(b, 1'700'000'000, 0);
       },
       false, true},
      {"another file of another size",
       [](auto& a, auto& b) {
         (void)a;
         write_file(b, "other");
         set_time(b, 1'700'000'000, 0);
       },
       false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "a", "photo bytes");
    set_time(dir / "a", 1'700'000'000, 0);
    const FileIdentity before = look(dir / "a");
    c.make(dir / "a", dir / "b");
    const FileIdentity after = look(dir / "b");
    EXPECT_EQ(after.same_file(before), c.same_file) << c.what;
    EXPECT_EQ(after.same_stamp(before), c.same_stamp) << c.what;
    EXPECT_EQ(after == before, c.same_file && c.same_stamp) << c.what;
    // ByFile is an ordering, and two identities are the same key exactly when neither one orders
    // before the other.
    EXPECT_EQ(ByFile{}(after, before) || ByFile{}(before, after), !c.same_file) << c.what;
  }
}

TEST(FileIdentity, LinksAreFollowedOnlyWhenAskedAndSetsKeyOnTheFileAlone) {
  TempDir dir;
  write_file(dir / "photo.jpg", "bytes");
  fs::create_symlink("photo.jpg", dir / "link.jpg");
  const FileIdentity photo = look(dir / "photo.jpg");
  // Following the link yields the target's identity, stamp included, so the whole comparison
  // holds.
  EXPECT_TRUE(look(dir / "link.jpg", Links::follow) == photo);
  EXPECT_FALSE(look(dir / "link.jpg").same_file(photo));
  EXPECT_FALSE(identity_at(BaseFolder::working(), dir / "gone.jpg", Links::follow).has_value());
  // An open folder descriptor can serve as the base, with the path taken relative to it.
  const util::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(identity_at(folder, "photo.jpg", Links::not_followed) == photo);

  // A folder met twice, with a file added in between, is one element of a set.
  std::set<FileIdentity, ByFile> met;
  EXPECT_TRUE(met.insert(look(dir.path())).second);
  write_file(dir / "more.jpg", "more");
  // The new time makes sure the folder's stamp differs from the first lookup, so the refused
  // insert proves the set keys on the file alone.
  set_time(dir.path(), 1'600'000'000, 0);
  EXPECT_FALSE(met.insert(look(dir.path())).second);
  EXPECT_TRUE(met.insert(photo).second);
}

}  // namespace
}  // namespace kestrune::util
