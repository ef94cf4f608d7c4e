// The tree walk that the folder scan and the favourites tools share.
// Any thread may call it; nothing is shared between calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::util {

// The caller's rule: true for a folder (given its last name) that the walk must not enter.
using SkipFolder = std::function<bool(std::string_view name)>;

// `walk_tree`: appends to `out` every non-folder entry below `folder` (files, links to files,
// broken links, special files), depth first in the file system's listing order. A folder that
// `skip` names is neither entered nor listed. Links to folders are followed, but each folder (by
// its device and inode, util/file_identity.h) is entered at most once per walk: a second route to
// it (a loop back up the tree, another link) is neither entered nor listed, which also keeps a link
// to a pseudo file system full of links from being walked over and over. Only folders are opened,
// never waiting (a pipe put in a folder's place is refused). Folders that cannot be listed (a path
// too long for the system among them) and entries whose metadata cannot be read contribute nothing;
// a missing `folder` is an empty tree. The depth of the tree costs heap, never the thread's stack.
void walk_tree(const std::string& folder, const SkipFolder& skip, std::vector<std::string>& out);

}  // namespace kestrune::util
