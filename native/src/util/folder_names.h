// The names of the system's own folders, written here once: the folders it makes beside the
// user's photos, and the two it never makes but keeps out all the same. The ingest filter's
// reserved list, the favourites walk and the temporary-file rules all take their names from
// here, so that a folder the system writes cannot be ingested as a source.
// Constants only; any thread may read them.
#pragma once

#include <array>
#include <string_view>

namespace kestrune::util {

// Outcome folders: a filed file moves into one of these inside its own folder.
inline constexpr std::string_view kSuccessFolderName = "Kestrune-success";
inline constexpr std::string_view kDuplicateFolderName = "Kestrune-duplicate";
inline constexpr std::string_view kErrorFolderName = "Kestrune-error";
inline constexpr std::array<std::string_view, 3> kOutcomeFolderNames = {
    kSuccessFolderName, kDuplicateFolderName, kErrorFolderName};

// The derivatives folder beside a source photo.
inline constexpr std::string_view kDerivedFolderName = "Kestrune-compressed";
// The standard favourites destination inside a shoot folder.
inline constexpr std::string_view kFavouritesFolderName = "Client Favourites";

// Every folder the system makes. A folder added to the system's output goes here.
inline constexpr std::array<std::string_view, 5> kOutputFolderNames = {
    kSuccessFolderName, kDuplicateFolderName, kErrorFolderName, kDerivedFolderName,
    kFavouritesFolderName};

// Folders the system never makes but never reads photos from: the user's picks and
// watermarked copies.
inline constexpr std::string_view kSelectedFolderName = "Selected";
inline constexpr std::string_view kWatermarkedFolderName = "Kestrune-watermarked";

}  // namespace kestrune::util
