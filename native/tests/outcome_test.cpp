// Outcome folders on real files: where each outcome files to, timestamped names, and a copy that
// never replaces, never writes through a link, and never leaves a part behind.
#include "folders/outcome.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/test_support.h"

namespace kestrune::outcome {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string answer_text(const std::expected<std::string, std::string>& moved) {
  return moved ? "filed as " + *moved : moved.error();
}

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

  // A missing original fails at the copy, and no outcome folder is made for it.
  const std::string missing = (tmp / "b" / "gone.jpg").string();
  std::filesystem::create_directories(tmp / "b");
  EXPECT_EQ(move_ingested(missing, "success").error(),
            "copy " + missing + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(tmp / "b" / "Kestrune-success"));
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

// A camera tool still writing the file: the move refuses it while the writer holds it open, so
// nothing it adds later is lost; once the writer is done the move files all of it.
TEST(MoveIngested, RefusesAFileThatAnotherProcessHoldsOpenForWriting) {
  TempDir tmp;
  const auto original = tmp / "IMG_1.JPG";
  testing::write_file(original, "");
  int go[2];
  int ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(original.c_str(), O_WRONLY | O_APPEND);
    const std::string part(1000, 'w');
    bool ok = fd >= 0 && ::write(fd, part.data(), part.size()) == 1000;
    ok = ok && ::write(ready[1], "r", 1) == 1;
    char byte;
    ok = ok && ::read(go[0], &byte, 1) == 1;
    ok = ok && ::write(fd, part.data(), part.size()) == 1000 && ::close(fd) == 0;
    ::_exit(ok ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  auto moved = move_ingested(original.string(), "success");
  EXPECT_EQ(answer_text(moved), "copy " + original.string() + ": the file is still being written");
  EXPECT_EQ(testing::entry_names(tmp / "Kestrune-success"), std::vector<std::string>{});

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto filed = move_ingested(original.string(), "success");
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(testing::read_file(*filed), std::string(2000, 'w'));
}

// A writer that keeps appending while the copy runs. As root the move runs as another user, who
// may take no lease on the file, so the size and time check alone must catch it.
TEST(MoveIngested, RefusesAFileThatGrowsDuringTheCopy) {
  TempDir tmp;
  const auto original = tmp / "IMG_1.JPG";
  testing::write_file(original, std::string(32 << 20, 'g'));
  const bool other_user = ::geteuid() == 0;
  if (other_user) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(original.c_str(), 0666), 0);
  }
  const int fd = ::open(original.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t mover = ::fork();
  ASSERT_GE(mover, 0);
  if (mover == 0) {
    ::close(fd);
    if (other_user && ::setuid(65534) != 0) ::_exit(2);
    const std::string text = answer_text(move_ingested(original.string(), "success"));
    (void)!::write(done[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(done[1]);
  int status = 0;
  while (::waitpid(mover, &status, WNOHANG) == 0) {
    (void)!::write(fd, "+", 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(fd);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(done[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(done[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string prefix = "copy " + original.string() + ": ";
  if (other_user) {
    EXPECT_EQ(text, prefix + "the file changed while it was copied");
  } else {
    EXPECT_TRUE(text == prefix + "the file changed while it was copied" ||
                text == prefix + "the file is still being written")
        << text;
  }
  std::error_code ec;
  EXPECT_GT(fs::file_size(original, ec), std::uintmax_t{32 << 20});
  EXPECT_EQ(testing::entry_names(tmp / "Kestrune-success"), std::vector<std::string>{});
}

// The window closes (or the program dies) in the middle of a large copy: nothing looks filed,
// the original is whole, at most a hidden temporary file is left.
TEST(MoveIngested, KilledMidCopyLeavesNothingUnderTheOutcomeName) {
  TempDir tmp;
  const auto original = tmp / "IMG_1.JPG";
  const std::string content(64 << 20, 'k');
  testing::write_file(original, content);
  const pid_t mover = ::fork();
  ASSERT_GE(mover, 0);
  if (mover == 0) {
    (void)move_ingested(original.string(), "success");
    ::_exit(0);
  }
  const auto bucket = tmp / "Kestrune-success";
  while (testing::entry_names(bucket).empty()) {
    int status = 0;
    ASSERT_EQ(::waitpid(mover, &status, WNOHANG), 0) << "the move ended before it was seen";
  }
  ::kill(mover, SIGKILL);
  ::waitpid(mover, nullptr, 0);
  EXPECT_FALSE(fs::exists(bucket / "IMG_1.JPG"));
  for (const std::string& name : testing::entry_names(bucket))
    EXPECT_TRUE(name.starts_with(".krune_move_"));
  EXPECT_EQ(testing::read_file(original), content);
}

// An outcome folder that is a symbolic link is never followed, whether it leads to a folder or
// nowhere.
TEST(MoveIngested, RefusesOutcomeFoldersThatAreSymbolicLinks) {
  for (const char* outcome : {"success", "duplicate", "error"}) {
    for (const bool dangling : {false, true}) {
      TempDir tmp;
      const auto original = tmp / "shoot" / "IMG_1.JPG";
      testing::write_file(original, "photo");
      const auto elsewhere = tmp / "elsewhere";
      if (!dangling) fs::create_directories(elsewhere);
      const std::string folder = (tmp / "shoot").string() + "/" + std::string(folder_for(outcome));
      fs::create_symlink(elsewhere, folder);

      auto moved = move_ingested(original.string(), outcome);
      EXPECT_EQ(answer_text(moved), "mkdir " + folder + ": is a symbolic link")
          << outcome << (dangling ? " dangling" : "");
      EXPECT_EQ(testing::read_file(original), "photo");
      if (dangling) {
        EXPECT_FALSE(fs::exists(elsewhere));
      } else {
        EXPECT_EQ(testing::entry_names(elsewhere), std::vector<std::string>{});
      }
    }
  }
}

// Photographers sort by date: the filed copy keeps the original's time and permission bits.
TEST(MoveIngested, KeepsModificationTimeAndPermissions) {
  TempDir tmp;
  const ::mode_t modes[] = {0600, 0640, 0755, 0444};
  const struct timespec when = {.tv_sec = 1500000000, .tv_nsec = 123456789};
  for (const ::mode_t mode : modes) {
    const auto original = tmp / fmt::format("IMG_{:o}.JPG", mode);
    testing::write_file(original, "photo");
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(original.c_str(), mode), 0);
    auto moved = move_ingested(original.string(), "duplicate");
    ASSERT_TRUE(moved) << moved.error();
    struct ::stat st {};
    ASSERT_EQ(::stat(moved->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec) << std::oct << mode;
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec) << std::oct << mode;
  }
}

// A filed copy never gains a privilege: the set-user-id and set-group-id bits stay behind.
TEST(MoveIngested, DropsSetUserAndGroupIdBits) {
  TempDir tmp;
  for (const ::mode_t mode : {04755, 02755, 06750}) {
    const auto original = tmp / fmt::format("IMG_{:o}.JPG", mode);
    testing::write_file(original, "photo");
    ASSERT_EQ(::chmod(original.c_str(), mode), 0);
    auto moved = move_ingested(original.string(), "success");
    ASSERT_TRUE(moved) << moved.error();
    struct ::stat st {};
    ASSERT_EQ(::stat(moved->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 01777) << std::oct << mode;
  }
}

// Named pipes and devices posing as photos fail at once: nothing blocks, nothing is read.
TEST(MoveIngested, SpecialFilesFailAtOnce) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "IMG_0001.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", tmp / "IMG_0002.jpg");
  fs::create_symlink(tmp / "IMG_0001.jpg", tmp / "IMG_0003.jpg");
  // Devices only behind links: a move that went wrong must not remove a device's own name.
  fs::create_symlink("/dev/null", tmp / "IMG_0004.jpg");
  for (const std::string& path :
       {(tmp / "IMG_0001.jpg").string(), (tmp / "IMG_0002.jpg").string(),
        (tmp / "IMG_0003.jpg").string(), (tmp / "IMG_0004.jpg").string()}) {
    const auto text = testing::answer_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);  // a copy of /dev/zero must not fill the disk
      const struct ::rlimit limit { 1 << 20, 1 << 20 };
      ::setrlimit(RLIMIT_FSIZE, &limit);
      return answer_text(move_ingested(path, "success"));
    });
    EXPECT_EQ(text, "copy " + path + ": not a regular file");
  }
  EXPECT_EQ(testing::entry_names(tmp / "Kestrune-success"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_fifo(tmp / "IMG_0001.jpg"));
  EXPECT_TRUE(fs::is_symlink(tmp / "IMG_0002.jpg"));
  EXPECT_TRUE(fs::is_symlink(tmp / "IMG_0004.jpg"));
}

// A path that a C string would cut short is refused, not acted on in its shortened form.
TEST(MoveIngested, RefusesAPathWithANulCharacter) {
  TempDir tmp;
  testing::write_file(tmp / "IMG_1.JPG", "photo");
  const std::string path = (tmp / "IMG_1.JPG").string() + std::string("\0x", 2);
  EXPECT_EQ(answer_text(move_ingested(path, "success")),
            "copy " + path + ": the path contains a NUL character");
  EXPECT_EQ(testing::read_file(tmp / "IMG_1.JPG"), "photo");
  EXPECT_FALSE(fs::exists(tmp / "Kestrune-success"));
}

}  // namespace
}  // namespace kestrune::outcome
