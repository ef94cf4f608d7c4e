// Outcome folders: filing an ingested original beside itself by its upload outcome.
//
// "success" files into "Kestrune-success", "duplicate" into "Kestrune-duplicate", any other
// word (matched exactly) into "Kestrune-error", each inside the folder that holds the file.
// Nothing stored is ever replaced: the copy creates its file exclusively and never writes
// through a name that exists, symbolic links included. Holds no lock; any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune::outcome {

// The outcome folder's name for an outcome word.
[[nodiscard]] std::string_view folder_for(std::string_view outcome);

// `bucket_dest`: where `path` is to be filed. The outcome folder beside the file ("." for a
// path without a parent) and the file's name ("file" when it has none or it is not UTF-8);
// when something exists under that name (symbolic links followed), "{stem}-{now_ms}{ext}"
// instead. Only reads the file system.
[[nodiscard]] std::string bucket_dest(std::string_view path, std::string_view outcome,
                                      std::uint64_t now_ms);
[[nodiscard]] std::string bucket_dest(std::string_view path, std::string_view outcome);

// `move_ingested`: copies the original (content and permission bits) into a file that the copy
// creates at `bucket_dest`, flushes it to disk, then deletes the original. Returns the
// destination as text (invalid UTF-8 replaced by U+FFFD). Failures, with nothing undone:
//   "mkdir {folder}: {cause}"  the outcome folder cannot be made;
//   "copy {path}: {cause}"     the copy fails, the name is taken, or the original is missing;
//                              no partial copy is left and the original stays;
//   "remove {path}: {cause}"   the original cannot be deleted; the copy stays.
[[nodiscard]] std::expected<std::string, std::string> move_ingested(const std::string& path,
                                                                    const std::string& outcome);
// The same with the clock's reading given, for a timestamped name known in advance.
[[nodiscard]] std::expected<std::string, std::string> move_ingested_at(const std::string& path,
                                                                       const std::string& outcome,
                                                                       std::uint64_t now_ms);

}  // namespace kestrune::outcome
