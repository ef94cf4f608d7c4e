// The credential store when no Secret Service answers: every operation fails with one clear
// sentence, and the token appears in none of them. (The round trip against a real Secret Service
// runs in the window suite, which starts its own session bus and keyring.)
#include "platform/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace kestrune::platform::keyring {
namespace {

TEST(Keyring, FailsWithAClearSentenceWhenNoSecretServiceAnswers) {
  testing::TempDir nowhere;
  const std::string bus = "unix:path=" + (nowhere / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  const std::string token = "secret-token-5f1c9a";
  const std::string prefix = "The system's credential store could not be reached: ";

  auto stored = store_token(token);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with(prefix)) << stored.error();
  EXPECT_EQ(stored.error().find(token), std::string::npos);
  EXPECT_EQ(stored.error().find('\n'), std::string::npos);

  auto read = read_token();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(prefix)) << read.error();

  auto deleted = delete_token();
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with(prefix)) << deleted.error();
}

}  // namespace
}  // namespace kestrune::platform::keyring
