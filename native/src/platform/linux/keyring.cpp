/*
 * Keeps one session token in the desktop's secret service through libsecret. `store_token`,
 * `read_token` and `delete_token` all address the item by the same schema and a fixed value of its
 * one string attribute "item", and each hands any GError to `failure`, which turns it into a
 * sentence and frees it. Reading tells "no token stored" (an empty optional) apart from a failure.
 */
#include "platform/keyring.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <string_view>

namespace kestrune::platform::keyring {
namespace {

const SecretSchema* token_schema() {
  // A function-local static, so every call passes the same schema; the attribute list ends with a
  // null-named entry, as libsecret requires.
  static const SecretSchema schema = {"com.kestrune.desktop",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

constexpr const char* kItem = "session-token";

// Turns a libsecret failure into the sentence the page shows. GLib's texts name the service and
// the D-Bus fault, never the secret.
std::string failure(GError* error, std::string_view action) {
  // The cause reads "unknown" when a call failed without an error or message, as when the store
  // returns FALSE with `error` still null.
  std::string cause = error != nullptr && error->message != nullptr ? error->message : "unknown";
  bool unreachable = false;
  // Any GIO error, and the D-Bus codes below, mean the service itself was not reached rather than
  // that it refused the action.
  if (error != nullptr && error->domain == G_IO_ERROR) unreachable = true;
  if (error != nullptr && error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        unreachable = true;
        break;
      default:
        break;
    }
  }
  // `failure` takes the error and frees it, so callers must not touch it after the call.
  if (error != nullptr) g_error_free(error);
  if (unreachable)
    return fmt::format("The system's credential store could not be reached: {}", cause);
  return fmt::format("The system's credential store refused to {} the session token: {}", action,
                     cause);
}

}  // namespace

std::expected<void, std::string> store_token(const std::string& token) {
  GError* error = nullptr;
  // Stored in the default collection under the given label; a later store with the same attribute
  // replaces the item.
  const gboolean stored = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Kestrune session token", token.c_str(),
                                                     nullptr, &error, "item", kItem, nullptr);
  // FALSE with no error is still a failure, reported with the cause "unknown".
  if (stored == FALSE || error != nullptr) return std::unexpected(failure(error, "store"));
  return {};
}

std::expected<std::optional<std::string>, std::string> read_token() {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(token_schema(), nullptr, &error, "item", kItem, nullptr);
  if (error != nullptr) return std::unexpected(failure(error, "read"));
  // A null secret without an error means no item matches: an empty optional, not a failure.
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> token(secret);
  // The secret is copied into `token` first and only then freed with libsecret's own routine.
  secret_password_free(secret);
  return token;
}

std::expected<void, std::string> delete_token() {
  GError* error = nullptr;
  // The boolean result is not checked: clearing when no item matches leaves `error` null, so
  // deleting a missing token succeeds.
  secret_password_clear_sync(token_schema(), nullptr, &error, "item", kItem, nullptr);
  if (error != nullptr) return std::unexpected(failure(error, "delete"));
  return {};
}

}  // namespace kestrune::platform::keyring
