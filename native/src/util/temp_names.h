// The names of the core's temporary files: made here by every writer and read here by the sweep
// (platform/litter.h), so that a writer and the sweep can never disagree about a form.
//
// Every temporary file carries its writer's process id, so that a later run tells a file still
// being written from one whose writer has gone. Each form is written in one kind of folder only,
// the program's own, and counts as a temporary file only there:
//   ".krune_move_{pid}_{n}"            a copy into an outcome folder ("Kestrune-success",
//                                      "Kestrune-duplicate", "Kestrune-error");
//   ".krune_copy_{pid}_{n}"            a favourites copy into "Client Favourites" or a client's
//                                      folder in it;
//   ".{name}.{pid}-{n}.part"           the derivative `name` being written in
//                                      "Kestrune-compressed";
//   ".krune_aside_{pid}_{name}.krune"  a filed original `name` taken aside in its own folder
//                                      before it is removed (any folder: it lies beside the photo;
//                                      never a photo name, so never picked up).
// {pid} and {n} are decimal numbers as written: no sign, no leading zero ({pid} above 0), so a
// name that differs from a form in any character is a user's file. (The staging names of a
// rename run belong to that run: filetools/rename.h.)
// Pure functions but for `temp_name`'s process-wide counter; any thread may call them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::util {

enum class TempForm {
  filing,      // ".krune_move_{pid}_{n}"
  favourite,   // ".krune_copy_{pid}_{n}"
  derivative,  // ".{name}.{pid}-{n}.part"
  aside,       // ".krune_aside_{pid}_{name}.krune"
};

// `temp_name`: a name of `form` for this process. `target` is the final name (the derivative's
// or the original's); the filing and favourite forms ignore it. Every call of a numbered form
// gives a new number (one counter for the process); an aside name is the same for one name in
// one process. Names longer than a file system allows are not caught here: the create or the
// rename that uses one fails ("File name too long").
[[nodiscard]] std::string temp_name(TempForm form, std::string_view target = {});

// Where a file lies: the last names of its folder and of that folder's parent.
struct Place {
  std::string_view folder;
  std::string_view parent;
};
// The place of the folder at `folder_path` (util::split_path of it and of its folder).
[[nodiscard]] Place place_of(std::string_view folder_path);

// Whether the program writes temporary files of `form` in a folder at `where`.
[[nodiscard]] bool written_in(TempForm form, Place where);

struct TempName {
  TempForm form;
  pid_t owner;              // the writing process
  std::string_view target;  // the final name (derivative and aside forms; a view into the name)
};
// `read_temp_name`: the form and writer of the file `name` found in a folder at `where`, when
// the name has exactly one of the forms above and that form is written there; nothing for every
// other name, which is never the program's temporary file.
[[nodiscard]] std::optional<TempName> read_temp_name(std::string_view name, Place where);

}  // namespace kestrune::util
