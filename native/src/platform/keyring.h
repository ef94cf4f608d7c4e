// The session token in the system's secure credential store (the Secret Service through
// libsecret), under the schema "com.kestrune.desktop". The token is kept nowhere else and is
// never written to a log or into a failure text.
//
// Every call blocks on D-Bus: call from a worker thread, never from the window's main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kestrune::platform::keyring {

// Stores `token`, replacing any token stored before.
[[nodiscard]] std::expected<void, std::string> store_token(const std::string& token);

// The stored token, or nothing when none is stored.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_token();

// Deletes the stored token; deleting when none is stored succeeds.
[[nodiscard]] std::expected<void, std::string> delete_token();

// Failures, each one sentence: "The system's credential store could not be reached: {cause}"
// when no Secret Service answers; "The system's credential store refused to {store|read|
// delete} the session token: {cause}" for any other refusal.

}  // namespace kestrune::platform::keyring
