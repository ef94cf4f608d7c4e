// Operating-system failures: the one error type that the file steps hand up (util/open.h,
// util/read_file.h, util/dirs.h, util/child_folder.h, and above them platform/copy.h,
// platform/exclusive_rename.h and platform/unchanged_read.h), and the one-line texts they become
// at the edge, where each module words its own failure ("copy {path}: {cause}" and the like),
// as leveldb's PosixError(context, errno) does. Pure values and functions; any thread.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::util {

// A failed step: the system's errno value, or a fault of our own that no errno value names (a
// named pipe where a photo was expected, say), and what failed where the step itself knows it.
struct OsError {
  int code = 0;            // the errno value; 0 where `cause` names the fault instead
  std::string_view cause;  // the text of such a fault, with static storage (kNotRegular, ...)
  // What failed, as the failure text leads with it ("mkdir /a/b"); empty where the caller words
  // that part itself.
  std::string context;

  // The failure with the errno value `errnum`.
  [[nodiscard]] static OsError of(int errnum) {
    OsError error;
    error.code = errnum;
    return error;
  }
  // The failure of the call that has just set errno.
  [[nodiscard]] static OsError last() { return of(errno); }
  // A fault of our own.
  [[nodiscard]] static OsError fault(std::string_view text) {
    OsError error;
    error.cause = text;
    return error;
  }
};

// The system's description of an errno value, e.g. "No such file or directory".
[[nodiscard]] std::string os_error(int errnum);

// The description carried by a std::error_code from <filesystem>.
[[nodiscard]] std::string os_error(const std::error_code& ec);

// The one-line text of `error`: "{context}: {cause}", or the cause alone where it has no
// context (the caller then puts it into a text of its own). The cause is the fault's own text,
// else the system's description of the errno value.
[[nodiscard]] std::string os_error(const OsError& error);

}  // namespace kestrune::util
