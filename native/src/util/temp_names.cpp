/*
 * Builds and recognises the core's temporary file names. temp_name formats each form from a
 * prefix, the process id and a process-wide counter. read_temp_name parses a name with read_form,
 * which enforces the exact digit rules through as_written and as_pid, and then asks written_in
 * whether that form belongs in the folder described by the Place (from place_of). A name must pass
 * both checks to count as temporary.
 */
#include "util/temp_names.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>

#include "util/text.h"

namespace kestrune::util {
namespace {

constexpr std::string_view kMove = ".krune_move_";
constexpr std::string_view kCopy = ".krune_copy_";
constexpr std::string_view kPart = ".part";
constexpr std::string_view kAside = ".krune_aside_";
constexpr std::string_view kAsideEnd = ".krune";

// A decimal number as the writers write one: digits only, no leading zero.
std::optional<std::uint64_t> as_written(std::string_view text) {
  // Leading zeros are refused so that "07" stays a user's name, while a lone "0" passes, since the
  // counter's first value is 0.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // all_of already allows only digits, so this check catches only a value too large for 64 bits,
  // such as twenty nines.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<pid_t> as_pid(std::string_view text) {
  const auto value = as_written(text);
  // Zero and anything above INT_MAX are refused, so the cast to pid_t keeps the value.
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// "{pid}_{n}" and nothing else.
std::optional<pid_t> pid_and_number(std::string_view rest) {
  // The first underscore splits the text: "12_3_4" gives pid "12" and number "3_4", which
  // as_written refuses.
  const auto underscore = rest.find('_');
  if (underscore == std::string_view::npos || !as_written(rest.substr(underscore + 1))) {
    return std::nullopt;
  }
  return as_pid(rest.substr(0, underscore));
}

bool is_plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Which form `name` has, wherever it lies.
std::optional<TempName> read_form(std::string_view name) {
  if (name.starts_with(kMove)) {
    const auto pid = pid_and_number(name.substr(kMove.size()));
    if (pid) return TempName{TempForm::filing, *pid, {}};
    return std::nullopt;
  }
  if (name.starts_with(kCopy)) {
    const auto pid = pid_and_number(name.substr(kCopy.size()));
    if (pid) return TempName{TempForm::favourite, *pid, {}};
    return std::nullopt;
  }
  if (name.starts_with(kAside)) {
    // The length check ensures the prefix and suffix do not overlap, so remove_suffix below stays
    // within rest.
    if (!name.ends_with(kAsideEnd) || name.size() < kAside.size() + kAsideEnd.size()) {
      return std::nullopt;
    }
    std::string_view rest = name.substr(kAside.size());
    rest.remove_suffix(kAsideEnd.size());
    // The pid ends at the first underscore and the target may contain more:
    // ".krune_aside_42_a_b.jpg.krune" gives pid 42 and target "a_b.jpg".
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto pid = as_pid(rest.substr(0, underscore));
    const std::string_view target = rest.substr(underscore + 1);
    if (!pid || !is_plain_name(target)) return std::nullopt;
    return TempName{TempForm::aside, *pid, target};
  }
  // ".{name}.{pid}-{n}.part"
  if (!name.starts_with('.') || !name.ends_with(kPart)) return std::nullopt;
  // Trace ".a.jpg.42-7.part": rest is "a.jpg.42-7"; the last dash gives number "7", and the last
  // dot then gives pid "42" and target "a.jpg". Taking the last dot lets the target itself contain
  // dots.
  std::string_view rest = name.substr(1, name.size() - 1 - kPart.size());
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || !as_written(rest.substr(dash + 1))) return std::nullopt;
  rest = rest.substr(0, dash);
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = as_pid(rest.substr(dot + 1));
  const std::string_view target = rest.substr(0, dot);
  if (!pid || !is_plain_name(target)) return std::nullopt;
  return TempName{TempForm::derivative, *pid, target};
}

}  // namespace

std::string temp_name(TempForm form, std::string_view target) {
  // One counter serves the filing, favourite and derivative forms; fetch_add gives concurrent
  // callers distinct numbers.
  static std::atomic<std::uint64_t> counter{0};
  switch (form) {
    case TempForm::filing:
      return fmt::format("{}{}_{}", kMove, ::getpid(), counter.fetch_add(1));
    case TempForm::favourite:
      return fmt::format("{}{}_{}", kCopy, ::getpid(), counter.fetch_add(1));
    case TempForm::derivative:
      return fmt::format(".{}.{}-{}{}", target, ::getpid(), counter.fetch_add(1), kPart);
    case TempForm::aside:
      // No counter is used here, so the same target in the same process always gives the same
      // aside name.
      return fmt::format("{}{}_{}{}", kAside, ::getpid(), target, kAsideEnd);
  }
  return {};
}

Place place_of(std::string_view folder_path) {
  const PathSplit folder = split_path(folder_path);
  // For "/x/Client Favourites/Ann" the place is folder "Ann" with parent "Client Favourites". Both
  // are views into folder_path, which must outlive the Place.
  return Place{folder.name, split_path(folder.folder).name};
}

bool written_in(TempForm form, Place where) {
  switch (form) {
    case TempForm::filing:
      return std::find(kOutcomeFolderNames.begin(), kOutcomeFolderNames.end(), where.folder) !=
             kOutcomeFolderNames.end();
    case TempForm::favourite:
      // A favourites copy counts both in the favourites folder itself and in a client's folder
      // directly inside it.
      return where.folder == kFavouritesFolderName || where.parent == kFavouritesFolderName;
    case TempForm::derivative:
      return where.folder == kDerivedFolderName;
    case TempForm::aside:
      // Aside files lie beside the photo in any folder, so the place never rules them out.
      return true;
  }
  return false;
}

std::optional<TempName> read_temp_name(std::string_view name, Place where) {
  auto found = read_form(name);
  if (!found || !written_in(found->form, where)) return std::nullopt;
  return found;
}

}  // namespace kestrune::util
