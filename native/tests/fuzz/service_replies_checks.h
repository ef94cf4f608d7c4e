// Properties of the event service client's reply readers that must hold for any reply body;
// shared by the libFuzzer target and the test that replays its corpus. The input is the body of
// one reply; every reader gets the value `as_json` makes of it.
#pragma once

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/json_facts.h"
#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"
#include "util/json.h"
#include "util/text.h"

namespace kestrune::fuzz {

namespace detail {

using util::OrderedJson;

// Line breaks in any encoding a text view would break a line at.
inline bool is_one_line(std::string_view text) {
  // Each mark is searched for as its byte sequence, so a break counts only when its whole encoded
  // form is present.
  for (const std::string_view mark : {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
    if (text.find(mark) != std::string_view::npos) return false;
  }
  return true;
}

// `text` with each run of line breaks made one blank.
inline std::string folded(std::string_view text) {
  // The same marks as `is_one_line`; the two lists must stay in step, or a folded text could still
  // fail `is_one_line`.
  constexpr std::string_view marks[] = {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"};
  std::string out;
  bool in_break = false;
  while (!text.empty()) {
    // No mark is a prefix of another, so at most one matches here and `mark` is its byte length,
    // or 0 when the text starts with no break.
    std::size_t mark = 0;
    for (const std::string_view m : marks) {
      if (text.starts_with(m)) mark = m.size();
    }
    if (mark > 0) {
      // `in_break` turns a whole run into one blank: "a\r\n\nb" becomes "a b", since "\r", "\n"
      // and "\n" are three marks in one run.
      if (!in_break) out += ' ';
      in_break = true;
      text.remove_prefix(mark);
    } else {
      // Any other byte is copied as it is and ends the run, so the next break starts a new blank.
      out += text.front();
      in_break = false;
      text.remove_prefix(1);
    }
  }
  return out;
}

// True when trimming would remove nothing, which also holds for the empty text.
inline bool is_trimmed(std::string_view text) { return util::trim(text) == text; }

// Gives null for a value that is not an object or lacks the key, so callers can probe any reply
// body, a null one included, without a type check first.
inline const OrderedJson* at(const OrderedJson& v, const char* key) {
  return v.is_object() && v.contains(key) ? &v.at(key) : nullptr;
}

inline bool is_text(const OrderedJson* v) { return v != nullptr && v->is_string(); }

// Checks `refusal_message` against its rule, then checks each reply text built on it for a sample
// of statuses and both batch steps.
inline std::optional<std::string> check_refusals(const OrderedJson& body) {
  const std::string message = uploader::refusal_message(body);
  if (!is_one_line(message)) return "refusal message is not one line";
  if (!is_trimmed(message)) return "refusal message is not trimmed";
  const OrderedJson* detail = at(body, "detail");
  // Tried in this order: `detail.message`, `detail` itself when it is text, then the top-level
  // `message`; the first text wins.
  const OrderedJson* candidates[] = {detail != nullptr ? at(*detail, "message") : nullptr, detail,
                                     at(body, "message")};
  // Stays empty when no candidate is text, which sends the refusal texts below to their fallbacks.
  std::string expected_message;
  for (const OrderedJson* candidate : candidates) {
    if (is_text(candidate)) {
      // Trimmed before folding, so a break at either end is gone and only inner runs become
      // blanks.
      expected_message = folded(util::trim(candidate->get<std::string>()));
      break;
    }
  }
  if (message != expected_message) return "refusal message is not the first text, trimmed";

  // A code counts only when `detail.code` is text and is not blank after trimming and folding.
  std::string code;
  if (detail != nullptr && is_text(at(*detail, "code")))
    code = folded(util::trim(at(*detail, "code")->get<std::string>()));
  // 401 takes its fixed session text; the other statuses only change the fallback wording.
  for (const int status : {200, 401, 403, 413, 422, 499, 500}) {
    for (const std::string_view what : {"sign batch", "complete batch"}) {
      const std::string text = uploader::upload_refusal(what, status, body);
      if (text.empty()) return "empty upload refusal";
      if (!is_one_line(text)) return "upload refusal is not one line";
      // For 401 the body is ignored: neither code nor message may appear in the text.
      if (status == 401) {
        if (text != "unauthorized: session expired — sign in again in Settings")
          return "401 upload refusal is not the session text";
        continue;
      }
      // The fallback, for example "sign batch failed (" followed by `status_text(500)` and ")".
      const std::string failed =
          std::string(what) + " failed (" + uploader::http::status_text(status) + ")";
      // Coded form is "<code>: <rest>"; with code "E1" and no message, rest is the step's failure
      // text.
      if (!code.empty()) {
        // The front end's hold test reads the code up to its colon.
        if (text.size() < code.size() + 2 || text.compare(code.size(), 2, ": ") != 0)
          return "coded refusal does not begin with its code and a colon";
        const std::string rest = text.substr(code.size() + 2);
        if (rest != (message.empty() ? failed : message))
          return "coded refusal is not followed by the message or the step's failure";
      } else if (text != (message.empty() ? failed : message)) {
        return "uncoded refusal is neither the message nor the step's failure";
      }
    }
    // The create-event text carries no code prefix, only the message or its own fallback.
    const std::string event_error = uploader::create_event_error(status, body);
    if (event_error.empty() || !is_one_line(event_error)) return "create-event error not one line";
    if (status == 401 && event_error != uploader::kSessionExpired)
      return "401 create-event error is not the session text";
    if (status != 401 &&
        event_error != (message.empty() ? "could not create the event (" +
                                              uploader::http::status_text(status) + ")"
                                        : message))
      return "create-event error is neither the message nor its fallback";
  }
  return std::nullopt;
}

inline std::optional<std::string> check_brief(const OrderedJson& event) {
  // A brief exists exactly when `id` is non-empty text; a blank title takes "Untitled event".
  const auto brief = uploader::brief_from(event);
  const OrderedJson* id = at(event, "id");
  const bool has_id = is_text(id) && !id->get<std::string>().empty();
  if (brief.has_value() != has_id) return "brief given exactly when there is a non-empty id";
  if (!brief) return std::nullopt;
  // `id` is not null here: `brief` was given, so `has_id` held.
  if (brief->id != id->get<std::string>()) return "brief id differs from the event's";
  if (brief->title.empty() || !is_trimmed(brief->title)) return "brief title blank or untrimmed";
  const OrderedJson* title = at(event, "title");
  const bool filled = is_text(title) && !util::trim(title->get<std::string>()).empty();
  if (!filled && brief->title != "Untitled event") return "blank title is not \"Untitled event\"";
  // An optional field must equal the event's text, or be absent when the key is missing or not a
  // string.
  auto same = [&](const std::optional<std::string>& got, const char* key) {
    const OrderedJson* v = at(event, key);
    return got == (is_text(v) ? std::optional(v->get<std::string>()) : std::nullopt);
  };
  if (!same(brief->date, "date") || !same(brief->status, "status") || !same(brief->role, "my_role"))
    return "brief date, status or role is not the event's text";
  return std::nullopt;
}

inline std::optional<std::string> check_picks(const OrderedJson& body) {
  const uploader::FavPicks picks = uploader::picks_from(body);
  const OrderedJson* items = at(body, "items");
  // One group per element of `items`, whatever each element holds; anything but an array gives
  // none.
  const std::size_t groups = items != nullptr && items->is_array() ? items->size() : 0;
  if (picks.groups.size() != groups) return "not one group per item";
  // Names are deduplicated ignoring case, keeping the first spelling: "A.jpg" then "a.JPG" leave
  // only "A.jpg" in `all`.
  std::vector<std::string> first_seen;
  std::set<std::string> lowered;
  for (const auto& group : picks.groups) {
    if (group.client.empty() || util::trim(group.client).empty()) return "blank client name";
    if (group.count != group.filenames.size()) return "group count is not its file count";
    for (const auto& name : group.filenames) {
      if (util::trim(name).empty()) return "a blank file name was kept";
      if (lowered.insert(util::lower_case(name)).second) first_seen.push_back(name);
    }
  }
  if (picks.all != first_seen) return "`all` is not every name once, in first-seen form and order";
  return std::nullopt;
}

inline std::optional<std::string> check_signed(const OrderedJson& body) {
  const auto entries = uploader::signed_entries(body);
  const OrderedJson* results = at(body, "results");
  const bool listed = results != nullptr && results->is_array();
  // When `results` is missing, no entries may be given, so `results` is not null inside the loop.
  if (entries.size() != (listed ? results->size() : 0)) return "not one entry per result";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const OrderedJson& item = (*results)[i];
    const OrderedJson* id = at(item, "client_file_id");
    if (entry.client_file_id != (is_text(id) ? id->get<std::string>() : ""))
      return "entry id is not the result's";
    const OrderedJson* duplicate = at(item, "duplicate");
    // A result is a duplicate when `duplicate` is true or when an `already` key is present with
    // any value.
    const bool is_duplicate =
        (duplicate != nullptr && *duplicate == true) || at(item, "already") != nullptr;
    if (entry.duplicate != is_duplicate) return "duplicate read wrongly";
    // A duplicate has no upload address or id; an upload has no media id.
    if (entry.duplicate && (entry.upload_url || entry.upload_id))
      return "a duplicate carries an upload address";
    if (!entry.duplicate && entry.media_id) return "an upload carries a media id";
  }
  return std::nullopt;
}

// Every White_Space character in its one UTF-8 form.
inline bool is_blank_run(std::string_view text) {
  // ASCII controls and the space come first; the rest are the multi-byte forms, none a prefix of
  // another.
  constexpr std::string_view blanks[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  while (!text.empty()) {
    std::size_t length = 0;
    for (const std::string_view b : blanks) {
      if (text.starts_with(b)) length = b.size();
    }
    // The empty text counts as a blank run, so a cut with nothing removed passes.
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// `trim` on the raw bytes: a stable cut that removes only white space.
inline std::optional<std::string> check_trim(std::string_view input) {
  // The result must be a view into `input`, which makes the offset below meaningful.
  const std::string_view cut = util::trim(input);
  if (cut.data() < input.data() || cut.data() + cut.size() > input.data() + input.size())
    return "trim gave a view outside its text";
  const auto head = static_cast<std::size_t>(cut.data() - input.data());
  // Both the removed head and the removed tail must be made only of whole white-space characters.
  if (!is_blank_run(input.substr(0, head)) || !is_blank_run(input.substr(head + cut.size())))
    return "trim removed something other than white space";
  // Trimming twice gives the same view as trimming once.
  if (util::trim(cut) != cut) return "trim is not stable";
  return std::nullopt;
}

// Trim is checked on the raw bytes first; then the body `as_json` makes is fed to every reply
// reader in turn.
inline std::optional<std::string> check_all(std::string_view input) {
  if (auto failure = check_trim(input)) return failure;
  const JsonFacts facts = json_facts(input);
  // The status is arbitrary; the check is only that `as_json` passes it through unchanged.
  const uploader::http::Reply reply =
      uploader::http::as_json(uploader::http::Response{422, std::string(input)});
  if (reply.status != 422) return "as_json changed the status";
  if (!facts.is_json && !reply.body.is_null()) return "as_json read a text that is not JSON";
  // Only ASCII white space is skipped here, so a body that is just "null" may be read as null
  // without counting as dropped; an all-blank input has no `first`.
  const std::size_t first = input.find_first_not_of(" \t\r\n");
  const std::size_t last = input.find_last_not_of(" \t\r\n");
  const bool literal_null =
      first != std::string_view::npos && input.substr(first, last - first + 1) == "null";
  const bool too_deep = facts.max_depth > util::kMaxDepth;
  if (too_deep && !reply.body.is_null()) return "as_json read a body nested deeper than the limit";
  if (facts.is_json && !too_deep && reply.body.is_null() && !literal_null)
    return "as_json dropped a JSON body";
  // A response with no body at all must also give a null body.
  if (!uploader::http::as_json(uploader::http::Response{200, std::nullopt}).body.is_null())
    return "a missing body is not null";

  const OrderedJson& body = reply.body;
  if (auto failure = check_refusals(body)) return failure;
  if (auto failure = check_brief(body)) return failure;
  // Each element of `items` is also read as an event.
  if (const OrderedJson* items = at(body, "items"); items != nullptr && items->is_array()) {
    for (const auto& item : *items) {
      if (auto failure = check_brief(item)) return failure;
    }
  }
  // `session_id` wins when it is non-empty text; otherwise a non-empty text `id`; otherwise none.
  const auto id = uploader::session_id_from(body);
  const OrderedJson* session = at(body, "session_id");
  const OrderedJson* plain = at(body, "id");
  std::optional<std::string> expected;
  if (is_text(session) && !session->get<std::string>().empty()) {
    expected = session->get<std::string>();
  } else if (is_text(plain) && !plain->get<std::string>().empty()) {
    expected = plain->get<std::string>();
  }
  if (id != expected) return "session id is not `session_id`, else `id`";
  if (auto failure = check_picks(body)) return failure;
  return check_signed(body);
}

}  // namespace detail

// The first property that fails for `input`, or none. The readers never throw.
inline std::optional<std::string> check_service_replies(std::string_view input) {
  // Any `std::exception` from a reader becomes a failure text, so a throw is reported rather than
  // ending the run.
  try {
    return detail::check_all(input);
  } catch (const std::exception& e) {
    return std::string("a reader threw: ") + e.what();
  }
}

}  // namespace kestrune::fuzz
