// The favourite picks of an event's clients.
#include <fmt/format.h>

#include <unordered_set>

#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"
#include "util/text.h"

namespace kestrune::uploader {

// A group is made for every item, even one with no usable media. Repeats inside a group stay in
// its filenames; only `all` drops them, keyed on the lower-cased name so the first spelling wins:
// "A.jpg" then "a.JPG" keeps only "A.jpg".
FavPicks picks_from(const util::OrderedJson& body) {
  FavPicks picks;
  std::unordered_set<std::string> seen;
  const auto* items = member(body, "items");
  if (items == nullptr || !items->is_array()) return picks;
  for (const auto& item : *items) {
    FavGroup group;
    const auto* user = member(item, "user");
    const auto* name = user != nullptr ? member(*user, "name") : nullptr;
    // A missing user, a missing name or a blank name gives "Client"; a filled name is kept
    // untrimmed.
    group.client = name != nullptr && is_filled_text(*name) ? name->get<std::string>() : "Client";
    if (const auto* media = member(item, "media"); media != nullptr && media->is_array()) {
      for (const auto& element : *media) {
        const auto* filename = member(element, "filename");
        // Entries without a non-blank string filename are skipped, so count can be below the
        // number of media entries.
        if (filename == nullptr || !is_filled_text(*filename)) continue;
        group.filenames.push_back(filename->get<std::string>());
      }
    }
    for (const auto& filename : group.filenames) {
      if (seen.insert(util::lower_case(filename)).second) picks.all.push_back(filename);
    }
    group.count = group.filenames.size();
    picks.groups.push_back(std::move(group));
  }
  return picks;
}

std::expected<FavPicks, std::string> fetch_client_favorites(const std::string& base,
                                                            const std::string& token,
                                                            const std::string& event_id) {
  auto response =
      http::send(http::get(fmt::format("{}/events/{}/client-favorites", base, event_id), token));
  // The client's failure text is kept whole after the "network: " prefix.
  if (!response) return std::unexpected("network: " + response.error());
  const http::Reply reply = http::as_json(*response);
  // 403 and 401 are tested before the success range so each gets its own text.
  if (reply.status == 403)
    return std::unexpected(
        std::string("only the event's owner or host can read client favourites"));
  if (reply.status == 401) return std::unexpected(std::string(kSessionExpired));
  if (!http::is_success(reply.status))
    return std::unexpected(
        fmt::format("could not load favourites ({})", http::status_text(reply.status)));
  // A 2xx whose body is not JSON reaches here as null and yields empty picks, not a failure.
  return picks_from(reply.body);
}

}  // namespace kestrune::uploader
