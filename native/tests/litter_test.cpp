// The sweep at the folder scan: what writers killed with kill -9 left in the program's own
// folders goes, and nothing of the user's goes, however much it looks like a temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filetools/favorites.h"
#include "folders/ledger.h"
#include "folders/outcome.h"
#include "imaging/derive.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "util/temp_names.h"

namespace kestrune::util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A process id that runs no process: a child that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The temporary files of process `pid` in `folder`.
std::vector<std::string> temp_files_of(const fs::path& folder, pid_t pid) {
  std::vector<std::string> found;
  const std::string folder_path = folder.string();  // the place's names are views into it
  const Place where = place_of(folder_path);
  for (const std::string& name : testing::entry_names(folder)) {
    const auto temp = read_temp_name(name, where);
    if (temp && temp->owner == pid) found.push_back(name);
  }
  return found;
}

// Runs `write` in a child and kills it with SIGKILL the moment its temporary file is in `folder`,
// again until one such kill leaves the file behind (`prepare` runs before each round). Returns
// the names the killed writer left.
std::vector<std::string> litter_of_a_killed_writer(const fs::path& folder,
                                                   const std::function<void()>& prepare,
                                                   const std::function<void()>& write) {
  for (int round = 0; round < 20; ++round) {
    prepare();
    const pid_t writer = ::fork();
    if (writer < 0) return {};
    if (writer == 0) {
      write();
      ::_exit(0);
    }
    while (temp_files_of(folder, writer).empty() && ::waitpid(writer, nullptr, WNOHANG) == 0) {
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    auto left = temp_files_of(folder, writer);
    if (!left.empty()) return left;
  }
  return {};
}

// Files of the user in the linked folder that are shaped like the program's temporary names:
// in the user's own folders, in the program's folders but of another folder's form or not quite
// the form, and in program folders that are symbolic links to folders of the user.
std::vector<fs::path> plant_look_alikes(const fs::path& shoot) {
  const std::string dead = std::to_string(dead_pid());
  const std::vector<fs::path> names = {
      ".wedding.2019-1.part",
      ".notes.4000000-7.part",
      "Day 1/.IMG_1.jpg.4000001-0.part",
      "Day 1/.IMG_1.jpg." + dead + "-0.part",
      ".krune_move_" + dead + "_0",
      "Day 1/.krune_copy_" + dead + "_1",
      ".krune_aside_0" + dead + "_IMG_7.JPG.krune",
      "Kestrune-compressed/.krune_move_" + dead + "_2",
      "Kestrune-compressed/.IMG_1.jpg.0" + dead + "-0.part",
      "Kestrune-compressed/IMG_1.jpg." + dead + "-0.part",
      "Kestrune-success/.IMG_1.jpg." + dead + "-3.part",
      "Kestrune-success/.krune_copy_" + dead + "_4",
      "Kestrune-error/.krune_move_" + dead + "_5.jpg",
      "Client Favourites/.krune_move_" + dead + "_6",
      "Client Favourites/Anna/.krune_copy_" + dead + "_07",
      "elsewhere/.IMG_1.jpg." + dead + "-8.part",
      "mine/.krune_move_" + dead + "_9",
  };
  std::vector<fs::path> planted;
  for (const fs::path& name : names) {
    testing::write_file(shoot / name, "the user's own " + name.string());
    planted.push_back(shoot / name);
  }
  // Program folders by name only, leading to folders of the user.
  fs::create_directories(shoot / "Linked");
  fs::create_directory_symlink(shoot / "elsewhere", shoot / "Linked" / "Kestrune-compressed");
  fs::create_directory_symlink(shoot / "mine", shoot / "Day 1" / "Kestrune-success");
  return planted;
}

void expect_untouched(const std::vector<fs::path>& planted, const fs::path& shoot) {
  for (const fs::path& path : planted) {
    ASSERT_TRUE(fs::exists(path)) << fs::relative(path, shoot) << " was removed by the scan";
    EXPECT_EQ(testing::read_file(path), "the user's own " + fs::relative(path, shoot).string());
  }
}

TEST(ScanSweep, RemovesNoneOfTheUsersFilesShapedLikeTemporaryNames) {
  TempDir tmp;
  const fs::path shoot = tmp / "shoot";
  testing::write_file(shoot / "Day 1" / "IMG_1.jpg", "photo");
  const auto planted = plant_look_alikes(shoot);
  const auto offered = ledger::scan_new(shoot.string(), {});
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].rel_path, "Day 1/IMG_1.jpg");
  expect_untouched(planted, shoot);
}

// Copies, derivations and favourites copies killed while they write: the scan removes their
// temporary files from the program's folders, beside the user's look-alikes, which stay.
TEST(ScanSweep, RemovesWhatKilledWritersLeftInTheProgramsFolders) {
  TempDir tmp;
  const fs::path shoot = tmp / "shoot";
  const std::string large(48 << 20, 'k');
  const fs::path original = shoot / "IMG_1.JPG";
  const fs::path filed = shoot / "Kestrune-success";
  const auto filing = litter_of_a_killed_writer(
      filed,
      [&] {
        fs::remove_all(filed);
        testing::write_file(original, large);
      },
      [&] { (void)outcome::move_ingested(original.string(), "success"); });
  ASSERT_FALSE(filing.empty()) << "no kill left a copy into the outcome folder";

  testing::write_file(shoot / "Day 1" / "IMG_5.JPG", large);
  const fs::path client = shoot / "Client Favourites" / "Anna";
  const auto favourites = litter_of_a_killed_writer(
      client, [] {},
      [&] {
        (void)favorites::extract_client_favourites({"IMG_5.JPG"}, shoot.string(), "Anna", false);
      });
  ASSERT_FALSE(favourites.empty()) << "no kill left a favourites copy";

  testing::write_file(shoot / "Day 2" / "IMG_9.JPG",
                      testing::encode_jpeg(testing::noise_pixels(4000, 3000, 3), 92));
  const fs::path derived = shoot / "Day 2" / "Kestrune-compressed";
  const auto derivation = litter_of_a_killed_writer(
      derived, [] {},
      [&] {
        (void)derive::compress_tier((shoot / "Day 2" / "IMG_9.JPG").string(), std::nullopt,
                                    "original");
      });
  ASSERT_FALSE(derivation.empty()) << "no kill left a derivative being written";

  const auto planted = plant_look_alikes(shoot);
  (void)ledger::scan_new(shoot.string(), {});
  for (const auto& [folder, left] :
       {std::pair{filed, filing}, {client, favourites}, {derived, derivation}}) {
    for (const std::string& name : left) {
      EXPECT_FALSE(fs::exists(folder / name)) << name << " left in " << folder;
    }
  }
  expect_untouched(planted, shoot);
}

}  // namespace
}  // namespace kestrune::util
