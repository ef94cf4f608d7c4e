// Outcome folders on real files: where each outcome files to, timestamped names, and a copy that
// never replaces, never writes through a link, and never leaves a part behind.
#include "folders/outcome.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace kestrune::outcome {
namespace {

using testing::TempDir;

TEST(BucketDest, FolderPerOutcomeAndTimestampedNames) {
  TempDir tmp;
  const std::string day = (tmp / "Shoot" / "Day 1").string();
  std::filesystem::create_directories(day);
  struct Case {
    std::string path, outcome, expected;
  };
  const Case plain[] = {
      {day + "/IMG_1.JPG", "success", day + "/Kestrune-success/IMG_1.JPG"},
      {day + "/IMG_1.JPG", "duplicate", day + "/Kestrune-duplicate/IMG_1.JPG"},
      {day + "/IMG_1.JPG", "error", day + "/Kestrune-error/IMG_1.JPG"},
      {day + "/IMG_1.JPG", "uploaded", day + "/Kestrune-error/IMG_1.JPG"},
      {day + "/IMG_1.JPG", "Success", day + "/Kestrune-error/IMG_1.JPG"},
      {day + "/IMG_1.JPG", "", day + "/Kestrune-error/IMG_1.JPG"},
      {"IMG_1.JPG", "success", "./Kestrune-success/IMG_1.JPG"},
      {"/IMG_1.JPG", "success", "/Kestrune-success/IMG_1.JPG"},
      {"/", "success", "./Kestrune-success/file"},
      {"", "success", "./Kestrune-success/file"},
      {day + "/bad\xff.jpg", "success", day + "/Kestrune-success/file"},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(bucket_dest(c.path, c.outcome, 1700000000999), c.expected) << c.path;
  }

  const std::string bucket = day + "/Kestrune-success/";
  for (const char* name : {"IMG_1.JPG", "README", "archive.tar.gz", ".profile", "a."}) {
    testing::write_file(bucket + name, "taken");
  }
  std::filesystem::create_symlink(tmp / "nowhere", bucket + "dangling.jpg");
  const Case taken[] = {
      {day + "/IMG_1.JPG", "success", bucket + "IMG_1-1700000000999.JPG"},
      {day + "/README", "success", bucket + "README-1700000000999"},
      {day + "/archive.tar.gz", "success", bucket + "archive.tar-1700000000999.gz"},
      {day + "/.profile", "success", bucket + ".profile-1700000000999"},
      {day + "/a.", "success", bucket + "a-1700000000999."},
      // A link that leads nowhere reads as free: the exclusive copy refuses it later.
      {day + "/dangling.jpg", "success", bucket + "dangling.jpg"},
  };
  for (const auto& c : taken) {
    EXPECT_EQ(bucket_dest(c.path, c.outcome, 1700000000999), c.expected) << c.path;
  }
}

TEST(MoveIngested, CopiesWithPermissionsThenDeletesTheOriginal) {
  TempDir tmp;
  const auto original = tmp / "Day 1" / "IMG_1.JPG";
  testing::write_file(original, std::string(300000, 'p'));
  ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
  auto moved = move_ingested(original.string(), "success");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (tmp / "Day 1" / "Kestrune-success" / "IMG_1.JPG").string());
  EXPECT_FALSE(std::filesystem::exists(original));
  EXPECT_EQ(testing::read_file(*moved), std::string(300000, 'p'));
  struct ::stat st {};
  ASSERT_EQ(::stat(moved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The same name again gets a timestamped name beside the first.
  testing::write_file(original, "second");
  auto again = move_ingested(original.string(), "success");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->starts_with((tmp / "Day 1" / "Kestrune-success" / "IMG_1-").string()));
  EXPECT_TRUE(again->ends_with(".JPG"));
  EXPECT_EQ(testing::read_file(*again), "second");
  EXPECT_EQ(testing::read_file(*moved), std::string(300000, 'p'));
}

TEST(MoveIngested, NeverReplacesOrWritesThroughALink) {
  TempDir tmp;
  const auto original = tmp / "IMG_1.JPG";
  testing::write_file(original, "new");
  const auto precious = tmp / "elsewhere" / "precious.jpg";
  testing::write_file(precious, "precious");
  std::filesystem::create_directories(tmp / "Kestrune-success");
  std::filesystem::create_symlink(tmp / "elsewhere" / "gone.jpg",
                                  tmp / "Kestrune-success" / "IMG_1.JPG");

  auto moved = move_ingested(original.string(), "success");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "copy " + original.string() + ": File exists");
  EXPECT_EQ(testing::read_file(original), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere" / "gone.jpg"));  // not written through
  EXPECT_EQ(testing::read_file(precious), "precious");
}

TEST(MoveIngested, FailureTexts) {
  TempDir tmp;
  // The outcome folder's place is taken by a file.
  testing::write_file(tmp / "a" / "IMG.JPG", "x");
  testing::write_file(tmp / "a" / "Kestrune-error", "not a folder");
  auto blocked = move_ingested((tmp / "a" / "IMG.JPG").string(), "error");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().starts_with("mkdir " + (tmp / "a" / "Kestrune-error").string() + ": "))
      << blocked.error();

  // A missing original fails at the copy, after the folder was made.
  const std::string missing = (tmp / "b" / "gone.jpg").string();
  std::filesystem::create_directories(tmp / "b");
  EXPECT_EQ(move_ingested(missing, "success").error(),
            "copy " + missing + ": No such file or directory");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "b" / "Kestrune-success"));
}

// The copy is cut short by the file-size limit: no part of it stays, the original stays.
TEST(MoveIngested, FailedCopyLeavesNoPartialFile) {
  TempDir tmp;
  const auto original = tmp / "IMG.JPG";
  testing::write_file(original, std::string(200000, 'q'));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct ::rlimit limit {
      65536, 65536
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto moved = move_ingested(original.string(), "success");
    const bool right = !moved && moved.error() == "copy " + original.string() + ": File too large";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(original), std::string(200000, 'q'));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "Kestrune-success"));
}

// The original's folder refuses deletions: the photo then exists in both places.
TEST(MoveIngested, UndeletableOriginalKeepsBothCopies) {
  TempDir tmp;
  const auto folder = tmp / "shoot";
  testing::write_file(folder / "IMG.JPG", "x");
  std::filesystem::create_directories(folder / "Kestrune-success");
  // Append-only folders refuse unlinking even to root; plain permissions do for everyone else.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool append_only = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (append_only) {
    flags |= FS_APPEND_FL;
    append_only = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (!append_only) {
    if (::geteuid() == 0) {
      ::close(fd);
      GTEST_SKIP() << "no way to refuse a deletion to root on this file system";
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  }
  auto moved = move_ingested((folder / "IMG.JPG").string(), "success");
  if (append_only) {
    flags &= ~FS_APPEND_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("remove " + (folder / "IMG.JPG").string() + ": "))
      << moved.error();
  EXPECT_TRUE(std::filesystem::exists(folder / "IMG.JPG"));
  EXPECT_EQ(testing::read_file(folder / "Kestrune-success" / "IMG.JPG"), "x");
}

// When the timestamped name is taken too, the move fails and every file stays as it was.
TEST(MoveIngested, BothNamesTakenFailsTheCopy) {
  TempDir tmp;
  testing::write_file(tmp / "IMG.JPG", "new");
  testing::write_file(tmp / "Kestrune-success" / "IMG.JPG", "first");
  testing::write_file(tmp / "Kestrune-success" / "IMG-1700000000999.JPG", "second");
  auto moved = move_ingested_at((tmp / "IMG.JPG").string(), "success", 1700000000999);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "copy " + (tmp / "IMG.JPG").string() + ": File exists");
  EXPECT_EQ(testing::read_file(tmp / "IMG.JPG"), "new");
  EXPECT_EQ(testing::read_file(tmp / "Kestrune-success" / "IMG.JPG"), "first");
  EXPECT_EQ(testing::read_file(tmp / "Kestrune-success" / "IMG-1700000000999.JPG"), "second");
}

}  // namespace
}  // namespace kestrune::outcome
