// The file steps over the portable file calls (platform/portable/file_calls.cpp), as a system
// without calls of its own builds them: no call is offered, so every step takes its portable way
// (reads and writes, a hard link, no lease) and still keeps its contract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/copy.h"
#include "platform/exclusive_rename.h"
#include "platform/file_calls.h"
#include "platform/unchanged_read.h"
#include "support/test_support.h"
#include "util/child_folder.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/read_file.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The raw result of open goes straight into the Fd, and the mode 0600 matters only when O_CREAT
// makes the file.
util::Fd open_for(const fs::path& path, int flags) {
  return util::Fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// With no call offered, each of the three calls reports that it did nothing and leaves the files
// as they were.
TEST(PortableFileCalls, OfferNoneAndTouchNothing) {
  TempDir dir;
  write_file(dir / "a", "bytes");
  const util::Fd in = open_for(dir / "a", O_RDONLY);
  const util::Fd out = open_for(dir / "b", O_WRONLY | O_CREAT);
  // Starting at 7 rather than 0 proves that copy_in_kernel writes the count even when it declines
  // the copy.
  std::uint64_t copied = 7;
  const auto in_kernel = copy_in_kernel(in, out, 5, copied);
  ASSERT_TRUE(in_kernel.has_value());
  EXPECT_FALSE(*in_kernel);
  EXPECT_EQ(copied, 0U);
  EXPECT_EQ(fs::file_size(dir / "b"), 0U);

  const auto folder = util::open_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  // A value of false means that no rename was tried; it is not an error, which would leave the
  // result without a value.
  const auto renamed = rename_no_replace(*folder, "a", "c");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_FALSE(*renamed);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "c"));

  EXPECT_EQ(take_read_lease(in), ReadLease::unavailable);
}

TEST(PortableFileSteps, TheCopyReadsAndWritesEveryByteWithItsBitsAndTimes) {
  TempDir dir;
  // More than one buffer of the loop, and not a whole number of them.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // The pattern is i * 31 % 251 (for example, byte 9 is 279 % 251 = 28), so a buffer written
  // twice, skipped or shifted would change the bytes that are read back.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  write_file(dir / "IMG_1.JPG", bytes);
  // 04750 is set-user-id plus rwxr-x---, and the copy is expected to keep only the 0750 part.
  ASSERT_EQ(::chmod((dir / "IMG_1.JPG").c_str(), 04750), 0);
  // For utimensat the first entry is the access time and the second is the modification time; only
  // the second, down to its nanoseconds, is checked on the copy.
  const struct timespec times[2] = {{1'600'000'000, 5}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "IMG_1.JPG").c_str(), times, 0), 0);

  struct stat st {};
  auto in = util::open_regular((dir / "IMG_1.JPG").string(), st);
  ASSERT_TRUE(in) << util::os_error(in.error());
  const auto folder = util::open_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  // copy_to_temp makes the copy under a temporary name in the folder, reports that name, and
  // leaves the descriptor open; close_now returning 0 confirms the close itself did not fail.
  auto copy = copy_to_temp(*in, st, *folder, util::TempForm::favourite);
  ASSERT_TRUE(copy) << util::os_error(copy.error());
  EXPECT_EQ(copy->bytes, bytes.size());
  EXPECT_EQ(copy->fd.close_now(), 0);

  const fs::path made = dir / copy->name;
  EXPECT_EQ(testing::read_file(made), bytes);
  struct stat copied {};
  ASSERT_EQ(::stat(made.c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 07777, 0750U) << "set-user-id is never copied";
  EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(copied.st_mtim.tv_nsec, times[1].tv_nsec);
}

// The three cases, each tried with a folder descriptor and with whole paths, make six runs, each
// in a fresh folder.
TEST(PortableFileSteps, TheRenameByHardLinkNeverReplacesAName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& to)> occupy;  // null: the name is free
  };
  const Case cases[] = {
      {"a free name", nullptr},
      {"a file's name", [](const fs::path& to) { write_file(to, "someone else's"); }},
      {"a link that leads nowhere", [](const fs::path& to) { fs::create_symlink("gone", to); }},
  };
  for (const Case& c : cases) {
    // false passes names relative to the opened folder; true passes whole paths relative to the
    // working folder.
    for (const bool by_path : {false, true}) {
      TempDir dir;
      write_file(dir / "IMG_1.JPG", "photo");
      if (c.occupy) c.occupy(dir / "IMG_2.JPG");
      const auto folder = util::open_folder(dir.path());
      ASSERT_TRUE(folder.has_value());
      const auto renamed =
          by_path ? rename_exclusive(util::BaseFolder::working(), (dir / "IMG_1.JPG").string(),
                                     (dir / "IMG_2.JPG").string())
                  : rename_exclusive(*folder, "IMG_1.JPG", "IMG_2.JPG");
      if (!c.occupy) {
        ASSERT_TRUE(renamed) << c.what << ": " << util::os_error(renamed.error());
        // symlink_status is used so that a link left at the old name would also count as still
        // there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "IMG_1.JPG"))) << c.what;
        EXPECT_EQ(testing::read_file(dir / "IMG_2.JPG"), "photo") << c.what;
        continue;
      }
      ASSERT_FALSE(renamed) << c.what;
      EXPECT_EQ(renamed.error().code, EEXIST) << c.what;
      EXPECT_EQ(testing::read_file(dir / "IMG_1.JPG"), "photo") << c.what;
      // read_file would follow the dangling link to the missing "gone", so only a plain file is
      // read back.
      if (!fs::is_symlink(dir / "IMG_2.JPG")) {
        EXPECT_EQ(testing::read_file(dir / "IMG_2.JPG"), "someone else's") << c.what;
      }
    }
  }
}

// Without a lease a writer's open goes unseen, as the contract says where none is to be had;
// the checks of size, time and identity still refuse a file that changed.
TEST(PortableFileSteps, TheUnchangedReadWithoutALeaseStillChecksTheFile) {
  TempDir dir;
  const fs::path photo = dir / "IMG_1.JPG";
  write_file(photo, "the photo's bytes");
  // The writer is opened before the read, and with no lease nothing reports it, so this first read
  // succeeds.
  const util::Fd writer = open_for(photo, O_WRONLY);
  auto whole = read_unchanged(photo.string());
  ASSERT_TRUE(whole) << util::os_error(whole.error().cause);
  EXPECT_EQ(*whole, "the photo's bytes");

  auto file = UnchangedRead::open(photo.string());
  ASSERT_TRUE(file) << util::os_error(file.error().cause);
  auto bytes = util::read_to_end(file->file());
  ASSERT_TRUE(bytes.has_value());
  // One byte appended after the read makes the file longer than the count passed to finish, which
  // is why finish reports it changed.
  ASSERT_EQ(::write(writer.get(), "+", 1), 1);
  const auto finished = file->finish(bytes->size());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().fault, ReadFault::changed);
  EXPECT_EQ(util::os_error(finished.error().cause), kChanged);
}

}  // namespace
}  // namespace kestrune::platform
