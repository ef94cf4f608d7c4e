// Readers of the event service's refusal bodies. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::uploader {

// The value under `key` when `object` is a JSON object that has it; else null.
[[nodiscard]] const util::OrderedJson* member(const util::OrderedJson& object,
                                              std::string_view key);

// True when `value` is a JSON string whose trimmed form is not empty.
[[nodiscard]] bool is_filled_text(const util::OrderedJson& value);

// The message of a refusal body, trimmed, each run of line breaks inside it (LF, VT, FF, CR,
// U+0085, U+2028, U+2029) made one blank: the first JSON string among `detail.message`,
// `detail` and the top-level `message` (a blank one found first still wins); else "".
[[nodiscard]] std::string refusal_message(const util::OrderedJson& body);

// The failure text of a refused sign-batch or complete-batch request; `what` is "sign batch" or
// "complete batch". 401 gives "unauthorized: session expired — sign in again in Settings";
// otherwise the trimmed `detail.code` (line breaks made blanks as in the message) leads when
// there is one ("{code}: {message}" or "{code}: {what} failed ({status})"), else the message
// alone or "{what} failed ({status})".
[[nodiscard]] std::string upload_refusal(std::string_view what, int status,
                                         const util::OrderedJson& body);

// The failure text of a refused create-event request: 401 gives "session expired — sign in
// again in Settings"; else the refusal message, or "could not create the event ({status})".
[[nodiscard]] std::string create_event_error(int status, const util::OrderedJson& body);

// The text every service command gives for a 401 it has its own reading of.
inline constexpr std::string_view kSessionExpired = "session expired — sign in again in Settings";

}  // namespace kestrune::uploader
