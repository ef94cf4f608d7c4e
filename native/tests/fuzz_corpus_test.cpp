// Replays the committed corpora of the parser fuzz targets (the Exif walk's among them), each
// file and every prefix of it, so the targets' properties are checked without clang at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/base64_checks.h"
#include "fuzz/favorites_csv_checks.h"
#include "fuzz/jpeg_metadata_checks.h"
#include "fuzz/ledger_checks.h"
#include "fuzz/link_store_checks.h"
#include "fuzz/rename_journal_checks.h"
#include "fuzz/service_replies_checks.h"
#include "support/test_support.h"

namespace kestrune::fuzz {
namespace {

struct Target {
  const char* name;
  std::function<std::optional<std::string>(std::string_view)> check;
  std::size_t min_files;  // the corpus as committed, so a lost file is noticed
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryFileAndEveryPrefixKeepsTheProperties) {
  const Target& target = GetParam();
  const std::filesystem::path dir =
      std::filesystem::path(KESTRUNE_SOURCE_DIR) / "native/tests/fuzz/corpus" / target.name;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string bytes = kestrune::testing::read_file(entry.path());
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const auto failure = target.check(std::string_view(bytes).substr(0, n));
      ASSERT_FALSE(failure.has_value())
          << entry.path().filename().string() << " cut to " << n << " bytes: " << *failure;
    }
  }
  EXPECT_GE(files, target.min_files);
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzCorpus,
                         ::testing::Values(Target{"link_store", check_link_store, 5},
                                           Target{"ledger", check_ledger, 5},
                                           Target{"rename_journal", check_rename_journal, 12},
                                           Target{"favorites_csv", check_favorites_csv, 5},
                                           Target{"base64", check_base64, 5},
                                           Target{"service_replies", check_service_replies, 5},
                                           // Every prefix is a truncated head.
                                           Target{"jpeg_metadata", check_jpeg_metadata, 14}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::fuzz
