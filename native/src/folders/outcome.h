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

// `move_ingested`: copies the original (a regular file, links followed) into the outcome folder,
// then deletes the original. The outcome folder is made only inside the photo's folder as it
// exists (no folder above it is ever made, so a card pulled before filing leaves no folder under
// its mount point), and only once the original is open and the copy about to run; it is never
// entered through a symbolic link. Temporary files that a killed move left in it are removed
// the first time this process files into it. The copy goes to a hidden temporary file there
// (the filing form of util/temp_names.h), carries the original's content, permission bits, access
// and modification times and extended attributes, is flushed to disk and only then takes its name
// at `bucket_dest` by a rename that replaces nothing; that folder (and its parent, when the move
// made it) is flushed before the original is deleted. The original is not filed while another
// process has it open for writing (asked through a read lease where the owner may take one) nor
// when its size, modification time or identity changed between the start and the end of the
// copy. Only the file that was copied is deleted: it is first taken aside in its own folder
// (the aside form of util/temp_names.h), and a file that another program saved over the name
// meanwhile goes back under it. A crash at any point leaves the photo filed or at its name (or, for
// a moment, aside, which the next scan puts back). Returns the destination as text (invalid UTF-8
// replaced by U+FFFD). Failures, with nothing undone:
//   "mkdir {folder}: {cause}"  the outcome folder cannot be made or opened, or is a symbolic
//                              link ("is a symbolic link"); a folder made before the open failed
//                              stays;
//   "copy {path}: {cause}"     the photo's folder or the original is missing, the copy fails, the
//                              name is taken, the original is no regular file ("not a regular
//                              file"; a pipe or device is refused at once), is being written
//                              ("the file is still being written"), changed meanwhile or was
//                              replaced by another file before it could be deleted ("the file
//                              changed while it was copied"; the filed copy stays and so does the
//                              new file), or `path` holds a NUL character; no partial copy is
//                              left (a complete one stays when flushing its folder fails) and the
//                              original stays;
//   "remove {path}: {cause}"   the original cannot be deleted; the copy stays.
[[nodiscard]] std::expected<std::string, std::string> move_ingested(const std::string& path,
                                                                    const std::string& outcome);
// The same with the clock's reading given, for a timestamped name known in advance.
[[nodiscard]] std::expected<std::string, std::string> move_ingested_at(const std::string& path,
                                                                       const std::string& outcome,
                                                                       std::uint64_t now_ms);

}  // namespace kestrune::outcome
