// The read of a file that nobody writes, unchanged from start to end: each way a file can be
// still arriving or replaced is refused with its fault, and no failure touches the file.
#include "platform/unchanged_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "support/test_support.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/read_file.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPhoto = "the photo's bytes, all of them";

TEST(UnchangedRead, RefusesEveryFileThatIsNotWholeAndStill) {
  TempDir dir;
  const fs::path photo = dir / "IMG_1.JPG";
  struct Case {
    const char* what;
    std::function<std::string()> path;                 // made for the case
    std::function<void(const std::string&)> meantime;  // between the open and the read
    std::optional<ReadFault> fault;                    // none: read whole
    std::string cause;
    std::size_t short_by = 0;  // bytes the caller leaves unread
  };
  auto plain = [&] {
    testing::write_file(photo, kPhoto);
    return photo.string();
  };
  int writer = -1;
  const Case cases[] = {
      {"a file nobody writes", plain, nullptr, std::nullopt, ""},
      {"a missing file", [&] { return (dir / "gone.jpg").string(); }, nullptr, ReadFault::open,
       "No such file or directory"},
      {"a named pipe",
       [&] {
         const fs::path fifo = dir / "pipe.jpg";
         if (!fs::exists(fifo)) {
           EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         }
         return fifo.string();
       },
       nullptr, ReadFault::open, std::string(util::kNotRegular)},
      {"a folder", [&] { return dir.path().string(); }, nullptr, ReadFault::open, "Is a directory"},
      {"a path with a NUL", [&] { return plain() + std::string(1, '\0') + "x"; }, nullptr,
       ReadFault::open, std::string(util::kNulInPath)},
      {"held open for writing",
       [&] {
         const std::string path = plain();
         writer = ::open(path.c_str(), O_WRONLY);
         return path;
       },
       nullptr, ReadFault::written, std::string(kStillWritten)},
      {"its modification time moved", plain,
       [](const std::string& path) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       ReadFault::changed, std::string(kChanged)},
      {"a new version saved over its name", plain,
       [&](const std::string& path) {
         testing::write_file(dir / "new.tmp", "a new version");
         fs::rename(dir / "new.tmp", path);
       },
       ReadFault::changed, std::string(kChanged)},
      {"read short of its end", plain, nullptr, ReadFault::changed, std::string(kChanged), 1},
  };
  for (const Case& c : cases) {
    const std::string path = c.path();
    const std::string before = fs::is_regular_file(photo) ? testing::read_file(photo) : "";
    auto file = UnchangedRead::open(path);
    std::expected<void, ReadFailure> result;
    if (!file) {
      result = std::unexpected(file.error());
    } else {
      if (c.meantime) c.meantime(path);
      auto bytes = util::read_to_end(file->file());
      ASSERT_TRUE(bytes) << c.what;
      result = file->finish(bytes->size() - c.short_by);
      if (result) {
        EXPECT_EQ(*bytes, kPhoto) << c.what;
      }
    }
    if (!c.fault) {
      EXPECT_TRUE(result) << c.what << ": " << util::os_error(result.error().cause);
    } else {
      ASSERT_FALSE(result) << c.what << ": read";
      EXPECT_EQ(result.error().fault, *c.fault) << c.what;
      EXPECT_EQ(util::os_error(result.error().cause), c.cause) << c.what;
    }
    if (!c.meantime && fs::is_regular_file(photo)) {
      EXPECT_EQ(testing::read_file(photo), before) << c.what << ": the file was touched";
    }
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  // The whole read in one step.
  testing::write_file(photo, kPhoto);
  auto bytes = read_unchanged(photo.string());
  ASSERT_TRUE(bytes) << util::os_error(bytes.error().cause);
  EXPECT_EQ(*bytes, kPhoto);
}

// A copier that opens the photo for writing while it is read: the open waits for the read, the
// read is refused, and the writer goes on once the read has let go.
TEST(UnchangedRead, AWriterOpeningDuringTheReadIsNoticedAndThenLetThrough) {
  TempDir dir;
  const fs::path photo = dir / "IMG_2.JPG";
  testing::write_file(photo, kPhoto);
  auto file = UnchangedRead::open(photo.string());
  ASSERT_TRUE(file) << util::os_error(file.error().cause);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(20);
    ::close(file->file().get());  // the copy that the fork gave it would hold the lease on
    const int fd = ::open(photo.c_str(), O_WRONLY | O_APPEND);
    ::_exit(fd >= 0 && ::write(fd, "+", 1) == 1 && ::close(fd) == 0 ? 0 : 1);
  }
  std::expected<void, ReadFailure> result;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((result = file->finish(kPhoto.size())) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(result) << "the writer's open went unnoticed";
  EXPECT_EQ(result.error().fault, ReadFault::written);
  EXPECT_EQ(testing::read_file(photo), kPhoto) << "written while the read held it";
  file = std::unexpected(ReadFailure{ReadFault::open, {}});  // the read lets go
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(photo), std::string(kPhoto) + "+");
}

}  // namespace
}  // namespace kestrune::platform
