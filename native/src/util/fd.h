// An owned file descriptor, closed on every path out of a scope, and the folder a name is looked
// up in, borrowed for a call. Every descriptor that one function hands another travels as one of
// these, never as a bare number.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace kestrune::util {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own result: a delayed write failure shows up here.
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The folder in which a call looks a name up: an open folder, borrowed from its owner for the
// call, or the process's working folder, where the name is a path. Closes nothing.
class BaseFolder {
 public:
  BaseFolder(const Fd& folder) : fd_(folder.get()) {}  // implicit: an open folder is one
  [[nodiscard]] static BaseFolder working() { return BaseFolder(AT_FDCWD); }
  // For the call itself: the folder's descriptor, or AT_FDCWD.
  [[nodiscard]] int get() const { return fd_; }

 private:
  explicit BaseFolder(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kestrune::util
