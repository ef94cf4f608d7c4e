// Replays the committed corpus of the JPEG metadata fuzz target, each file and every prefix of
// it (truncated heads), so the target's properties are checked without clang at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/jpeg_metadata_checks.h"
#include "support/test_support.h"

namespace kestrune::fuzz {
namespace {

TEST(JpegMetadataCorpus, EveryFileAndEveryPrefixKeepsTheProperties) {
  const std::filesystem::path dir =
      std::filesystem::path(KESTRUNE_SOURCE_DIR) / "native/tests/fuzz/corpus/jpeg_metadata";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string bytes = kestrune::testing::read_file(entry.path());
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const auto failure = check_jpeg_metadata(std::string_view(bytes).substr(0, n));
      ASSERT_FALSE(failure.has_value())
          << entry.path().filename().string() << " cut to " << n << " bytes: " << *failure;
    }
  }
  EXPECT_GE(files, 8u);
}

}  // namespace
}  // namespace kestrune::fuzz
