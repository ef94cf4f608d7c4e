// Reading a whole file: from an open descriptor to its end, or a file by its path. The one read
// loop of the core (the link store, the ledgers, the rename journals, the pick lists, the codec's
// whole-file reads, the upload's bytes and the mount table all take it).
// Any thread may call these; nothing is shared.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::util {

// `read_to_end`: every byte of the open file `file` from its current offset to its end, reads
// that a signal interrupts retried. Failure: the system's errno value (what was read is
// dropped).
[[nodiscard]] std::expected<std::string, OsError> read_to_end(const Fd& file);

// `read_file`: the whole file at `path` (links followed). Failure: the system's errno value,
// with the context "read {path}".
[[nodiscard]] std::expected<std::string, OsError> read_file(const std::filesystem::path& path);

}  // namespace kestrune::util
