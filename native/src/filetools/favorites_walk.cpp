// The shoot-folder walk of the favourites tools.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "filetools/favorites.h"
#include "util/folder_names.h"
#include "util/tree_walk.h"

namespace kestrune::favorites {
namespace {

// Folders holding the system's own output (and the user's "Selected" picks), never sources.
constexpr std::array<std::string_view, 4> kSkippedFolders = {
    util::kSelectedFolderName, util::kFavouritesFolderName, util::kDerivedFolderName,
    util::kWatermarkedFolderName};

}  // namespace

void walk(const std::string& folder, std::vector<std::string>& out) {
  const auto skipped = [](std::string_view name) {
    return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
  };
  util::walk_tree(folder, skipped, out);
}

}  // namespace kestrune::favorites
