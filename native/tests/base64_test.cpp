// The strict Base64 codec: round trips at every padding length and the refusals that keep only
// the canonical form.
#include "util/base64.h"

#include <gtest/gtest.h>

namespace kestrune::util {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
  }
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "invalid length 2"},                       // padding missing
      {"Zg=", "invalid length 3"},                      // padding short
      {"Zg===", "invalid length 5"},                    // padding long
      {"Zh==", "invalid last symbol 'h' at offset 1"},  // unused bits set
      {"Zm9=", "invalid last symbol '9' at offset 2"},  // unused bits set
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg==Zg==", "invalid padding at offset 2"},  // padding in the middle
      {"Zm8=Zm9v", "invalid padding at offset 3"},
      {"Zm-v", "invalid symbol '-' at offset 2"},  // URL-safe alphabet
      {"Zm_v", "invalid symbol '_' at offset 2"},
      {"Zm9v\n", "invalid length 5"},
      {"Zm 9", "invalid symbol byte 0x20 at offset 2"},
  };
  for (const auto& [text, why] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), why) << text;
  }
}

}  // namespace
}  // namespace kestrune::util
