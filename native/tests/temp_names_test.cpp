// The temporary names of the core: every form, where it counts, and its near misses.
#include "util/temp_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace kestrune::util {
namespace {

// Each Place names the folder a temporary file sits in and then that folder's parent, in the same
// order place_of returns them below.
constexpr Place kOutcome{"Kestrune-success", "Day 1"};
constexpr Place kDuplicate{"Kestrune-duplicate", "shoot"};
constexpr Place kError{"Kestrune-error", "shoot"};
constexpr Place kFavourites{"Client Favourites", "shoot"};
// A client's folder inside the favourites folder; favourite copies count here as well as directly
// in kFavourites.
constexpr Place kClient{"Anna - Ben", "Client Favourites"};
constexpr Place kDerived{"Kestrune-compressed", "Day 1"};
// An ordinary folder, where of all the forms only the aside form is expected to count.
constexpr Place kUser{"Day 1", "shoot"};
// Differs from kDerived's folder only in letter case, and a derivative name here must read as
// nothing, so folder names are compared case-sensitively.
constexpr Place kNearFolder{"kestrune-compressed", "shoot"};

// The fields of a TempName, written as constants for the table of expectations.
struct Expected {
  TempForm form;
  pid_t owner;
  std::string_view target;
};

// Renders a reading as one string, so EXPECT_EQ checks form, owner and target together and prints
// both sides readably. The form appears as its enum number.
std::string shown(const std::optional<TempName>& read) {
  if (!read) return "none";
  return std::to_string(static_cast<int>(read->form)) + " by " + std::to_string(read->owner) +
         " for \"" + std::string(read->target) + "\"";
}

// Expectations are turned into a TempName, so both sides go through the same rendering.
std::string shown(const std::optional<Expected>& expected) {
  if (!expected) return "none";
  return shown(TempName{expected->form, expected->owner, expected->target});
}

TEST(TempNames, EveryFormCountsOnlyExactlyAndOnlyWhereItIsWritten) {
  struct Case {
    std::string_view name;
    Place where;
    std::optional<Expected> expected;
  };
  // Each row gives a name, the place it is found in, and the reading expected there, or none when
  // it must be ignored. Owner and counter numbers must be plain decimal with no sign or leading
  // zero, and the owner must be nonzero. The largest owner and counter accepted pass, and one more
  // than either fails.
  const Case cases[] = {
      // A copy into an outcome folder.
      {".krune_move_123_0", kOutcome, Expected{TempForm::filing, 123, ""}},
      {".krune_move_2147483647_18446744073709551615", kDuplicate,
       Expected{TempForm::filing, 2147483647, ""}},
      {".krune_move_123_4", kError, Expected{TempForm::filing, 123, ""}},
      {".krune_move_123_4", kUser, std::nullopt},
      {".krune_move_123_4", kDerived, std::nullopt},
      {".krune_move_123_4", kFavourites, std::nullopt},
      {".krune_move_123_4", Place{"Kestrune-Success", "shoot"}, std::nullopt},
      {".krune_move_123", kOutcome, std::nullopt},
      {".krune_move_123_", kOutcome, std::nullopt},
      {".krune_move__4", kOutcome, std::nullopt},
      {".krune_move_0123_4", kOutcome, std::nullopt},
      {".krune_move_123_04", kOutcome, std::nullopt},
      {".krune_move_0_4", kOutcome, std::nullopt},
      {".krune_move_-1_4", kOutcome, std::nullopt},
      {".krune_move_+1_4", kOutcome, std::nullopt},
      {".krune_move_123_4x", kOutcome, std::nullopt},
      {".krune_move_123_4_5", kOutcome, std::nullopt},
      {".krune_move_2147483648_4", kOutcome, std::nullopt},
      {".krune_move_123_18446744073709551616", kOutcome, std::nullopt},
      {"krune_move_123_4", kOutcome, std::nullopt},
      {".krune_Move_123_4", kOutcome, std::nullopt},
      {".krune_move_123_4.jpg", kOutcome, std::nullopt},
      // A favourites copy, in "Client Favourites" or a client's folder in it.
      {".krune_copy_77_3", kFavourites, Expected{TempForm::favourite, 77, ""}},
      {".krune_copy_77_3", kClient, Expected{TempForm::favourite, 77, ""}},
      {".krune_copy_77_3", kUser, std::nullopt},
      {".krune_copy_77_3", kOutcome, std::nullopt},
      {".krune_copy_77_3", Place{"client favourites", "shoot"}, std::nullopt},
      {".krune_copy_77_3", Place{"Anna", "Client Favourites old"}, std::nullopt},
      {".krune_copy_77", kFavourites, std::nullopt},
      {".krune_copy_077_3", kFavourites, std::nullopt},
      {".krune_copy_77_3 ", kFavourites, std::nullopt},
      {".krune_fav_77_3", kFavourites, std::nullopt},
      // A derivative being written.
      {".IMG_1.jpg.4000001-0.part", kDerived, Expected{TempForm::derivative, 4000001, "IMG_1.jpg"}},
      {".a-1.5.jpg.12-7.part", kDerived, Expected{TempForm::derivative, 12, "a-1.5.jpg"}},
      {"..hidden.jpg.12-7.part", kDerived, Expected{TempForm::derivative, 12, ".hidden.jpg"}},
      {".IMG_1.jpg.4000001-0.part", kUser, std::nullopt},
      {".wedding.2019-1.part", kUser, std::nullopt},
      {".notes.4000000-7.part", Place{"shoot", ""}, std::nullopt},
      {".IMG_1.jpg.4000001-0.part", kOutcome, std::nullopt},
      {".IMG_1.jpg.4000001-0.part", kNearFolder, std::nullopt},
      {"..12-7.part", kDerived, std::nullopt},
      {"...12-7.part", kDerived, std::nullopt},
      {".IMG_1.jpg.12-.part", kDerived, std::nullopt},
      {".IMG_1.jpg.-7.part", kDerived, std::nullopt},
      {".IMG_1.jpg.012-7.part", kDerived, std::nullopt},
      {".IMG_1.jpg.12-07.part", kDerived, std::nullopt},
      {".IMG_1.jpg.12_7.part", kDerived, std::nullopt},
      {".IMG_1.jpg.12-7.Part", kDerived, std::nullopt},
      {".IMG_1.jpg.12-7.part~", kDerived, std::nullopt},
      {"IMG_1.jpg.12-7.part", kDerived, std::nullopt},
      {".IMG_1jpg12-7.part", kDerived, std::nullopt},
      // A filed original taken aside, beside the photo in any folder.
      {".krune_aside_55_IMG_1.JPG.krune", kUser, Expected{TempForm::aside, 55, "IMG_1.JPG"}},
      {".krune_aside_55_IMG_1.JPG.krune", kOutcome, Expected{TempForm::aside, 55, "IMG_1.JPG"}},
      {".krune_aside_55_a_b.krune.krune", kUser, Expected{TempForm::aside, 55, "a_b.krune"}},
      {".krune_aside_55_.krune", kUser, std::nullopt},
      {".krune_aside_55_..krune", kUser, std::nullopt},
      {".krune_aside_55_...krune", kUser, std::nullopt},
      {".krune_aside_55IMG_1.JPG.krune", kUser, std::nullopt},
      {".krune_aside__IMG_1.JPG.krune", kUser, std::nullopt},
      {".krune_aside_055_IMG_1.JPG.krune", kUser, std::nullopt},
      {".krune_aside_55_IMG_1.JPG", kUser, std::nullopt},
      {".krune_aside_55_IMG_1.JPG.krune.jpg", kUser, std::nullopt},
      {".krune_aside.krune", kUser, std::nullopt},
      // Other names.
      {"", kDerived, std::nullopt},
      {".", kOutcome, std::nullopt},
      {"IMG_1.JPG", kOutcome, std::nullopt},
      {"n.jpg.krune_tmp_0", kUser, std::nullopt},
      {"folders.json.tmp", kUser, std::nullopt},
  };
  // On failure, the message names the row, printing the parent before the folder.
  for (const Case& c : cases) {
    EXPECT_EQ(shown(read_temp_name(c.name, c.where)), shown(c.expected))
        << "\"" << c.name << "\" in " << c.where.parent << "/" << c.where.folder;
  }
}

// What a writer makes is what the sweep knows, in the folder where it is made, and only there.
TEST(TempNames, EveryNameMadeIsReadBackWhereItIsWritten) {
  struct Case {
    TempForm form;
    std::string_view target;
    Place written;
    std::string_view starts;
  };
  const Case cases[] = {
      {TempForm::filing, "", kOutcome, ".krune_move_"},
      {TempForm::favourite, "", kClient, ".krune_copy_"},
      {TempForm::derivative, "IMG_1.jpg", kDerived, ".IMG_1.jpg."},
      {TempForm::aside, "IMG_1.JPG", kUser, ".krune_aside_"},
  };
  // Every known place; each made name must read back in exactly those places where written_in
  // allows its form.
  const Place places[] = {kOutcome, kDuplicate, kError, kFavourites, kClient, kDerived, kUser};
  for (const Case& c : cases) {
    // The made name carries the current process id as its owner, which is checked against getpid
    // below.
    const std::string made = temp_name(c.form, c.target);
    EXPECT_TRUE(made.starts_with(c.starts)) << made;
    const auto read = read_temp_name(made, c.written);
    ASSERT_TRUE(read) << made;
    EXPECT_EQ(read->form, c.form);
    EXPECT_EQ(read->owner, ::getpid());
    EXPECT_EQ(read->target, c.target);
    // Tying the reader to written_in keeps the two rules from drifting apart. For example, an
    // aside name made in kUser must also read in kOutcome, matching the first table.
    for (const Place& where : places) {
      EXPECT_EQ(read_temp_name(made, where).has_value(), written_in(c.form, where))
          << made << " in " << where.folder;
    }
  }
  // Each numbered name is new.
  EXPECT_NE(temp_name(TempForm::filing), temp_name(TempForm::filing));
  // Two names made at once must differ, so the name holds more than the process id and the target.
  EXPECT_NE(temp_name(TempForm::derivative, "a.jpg"), temp_name(TempForm::derivative, "a.jpg"));
}

// place_of takes the last component as the folder and the one before it as the parent. A trailing
// slash and a "." component are skipped, a single component has an empty parent, and the root
// gives two empty names.
TEST(TempNames, PlaceOfAFolderPath) {
  struct Case {
    std::string_view path, folder, parent;
  };
  const Case cases[] = {
      {"/shoot/Client Favourites/Anna", "Anna", "Client Favourites"},
      {"/shoot/Kestrune-compressed/", "Kestrune-compressed", "shoot"},
      {"/shoot/Day 1/./Kestrune-success", "Kestrune-success", "Day 1"},
      {"Kestrune-error", "Kestrune-error", ""},
      {"/", "", ""},
  };
  for (const Case& c : cases) {
    const Place place = place_of(c.path);
    EXPECT_EQ(place.folder, c.folder) << c.path;
    EXPECT_EQ(place.parent, c.parent) << c.path;
  }
}

}  // namespace
}  // namespace kestrune::util
