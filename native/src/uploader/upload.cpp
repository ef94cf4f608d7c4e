// Upload sessions and the signed batch upload: sign the batch, put each file's bytes to the
// address the service returned, complete the batch with the uploads that succeeded.
#include <fmt/format.h>

#include <algorithm>

#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"
#include "util/os_error.h"
#include "util/read_file.h"

namespace kestrune::uploader {
namespace {

// `rest` begins with "/". base and event_id are inserted as given, so a base ending in "/" yields
// a doubled slash that send passes on unchanged.
std::string event_path(const std::string& base, const std::string& event_id,
                       std::string_view rest) {
  return fmt::format("{}/events/{}{}", base, event_id, rest);
}

// An absent value goes out as JSON null rather than being left out, so every entry carries every
// key.
util::Json nullable(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

// One entry per file, in the order of `files`.
util::Json signing_body(const std::string& session_id, const std::vector<UpFile>& files) {
  util::Json entries = util::Json::array();
  for (const auto& f : files) {
    entries.push_back(util::Json{{"client_file_id", f.client_file_id},
                                 {"content_type", f.content_type},
                                 {"filename", f.filename},
                                 {"folder_path", nullable(f.folder_path)},
                                 {"sha256", f.sha256},
                                 {"size", f.size},
                                 {"upload_quality", nullable(f.upload_quality)}});
  }
  return util::Json{{"files", std::move(entries)}, {"session_id", session_id}};
}

// An "error" result never carries a media id.
UpResult failed(std::string id, std::string error) {
  return UpResult{std::move(id), "error", std::nullopt, std::move(error)};
}

// Unlike session_id_from, an empty string counts as present here.
std::optional<std::string> text_of(const util::OrderedJson& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// One entry of the signing reply: a duplicate, or the read and PUT of its file. On success the
// entry's upload id is appended to `upload_ids`.
UpResult handle_entry(SignedEntry entry, const std::vector<UpFile>& files,
                      std::vector<std::string>& upload_ids) {
  // The id is taken first so every return below reports it; it is "" when the reply lacked one.
  std::string id = std::move(entry.client_file_id);
  if (entry.duplicate) return UpResult{std::move(id), "duplicate", entry.media_id, std::nullopt};

  // Matching is by exact client_file_id, the first file winning if ids repeat; an entry naming no
  // file fails as "missing presign url".
  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const UpFile& f) { return f.client_file_id == id; });
  if (file == files.end() || !entry.upload_url || !entry.upload_id)
    return failed(std::move(id), "missing presign url");

  // The whole file is read before the PUT and freed on return, which keeps one file's bytes in
  // memory at a time; `bytes` outlives send, whose request body is not copied.
  auto bytes = util::read_file(file->path);
  if (!bytes) return failed(std::move(id), util::os_error(bytes.error()));
  // No token goes with the PUT: the address the service returned is used as is.
  auto response = http::send(http::put(*entry.upload_url, file->content_type, *bytes));
  if (!response) return failed(std::move(id), "PUT network: " + response.error());
  if (!http::is_success(response->status))
    return failed(std::move(id),
                  fmt::format("PUT failed ({})", http::status_text(response->status)));
  // Only a 2xx PUT adds its upload id to the completion list.
  upload_ids.push_back(std::move(*entry.upload_id));
  return UpResult{std::move(id), "uploaded", std::nullopt, std::nullopt};
}

}  // namespace

std::vector<SignedEntry> signed_entries(const util::OrderedJson& body) {
  std::vector<SignedEntry> out;
  const auto* entries = member(body, "results");
  if (entries == nullptr || !entries->is_array()) return out;
  out.reserve(entries->size());
  for (const auto& item : *entries) {
    SignedEntry entry;
    entry.client_file_id = text_of(item, "client_file_id").value_or("");
    const auto* duplicate = member(item, "duplicate");
    // A `duplicate` that is not a boolean counts as false unless `already` is present.
    entry.duplicate = (duplicate != nullptr && duplicate->is_boolean() && duplicate->get<bool>()) ||
                      member(item, "already") != nullptr;
    if (entry.duplicate) {
      entry.media_id = text_of(item, "media_id");
    } else {
      entry.upload_url = text_of(item, "upload_url");
      entry.upload_id = text_of(item, "upload_id");
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> session_id_from(const util::OrderedJson& body) {
  // An empty or non-string session_id falls through to `id`.
  for (const char* key : {"session_id", "id"}) {
    const auto* value = member(body, key);
    if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty())
      return value->get<std::string>();
  }
  return std::nullopt;
}

std::expected<std::string, std::string> create_session(const std::string& base,
                                                       const std::string& token,
                                                       const std::string& event_id,
                                                       std::uint32_t total_files,
                                                       std::uint64_t total_bytes) {
  const std::string body =
      http::encode_body(util::Json{{"total_bytes", total_bytes}, {"total_files", total_files}});
  auto response =
      http::send(http::post_json(event_path(base, event_id, "/uploads/session"), token, body));
  if (!response) return std::unexpected("network: " + response.error());
  const http::Reply reply = http::as_json(*response);
  // The reply's body is ignored here; only the status goes into the text.
  if (!http::is_success(reply.status))
    return std::unexpected(
        fmt::format("create session failed ({})", http::status_text(reply.status)));
  auto id = session_id_from(reply.body);
  if (!id) return std::unexpected(std::string("no session id in response"));
  return std::move(*id);
}

std::expected<std::vector<UpResult>, std::string> upload_files(const std::string& base,
                                                               const std::string& token,
                                                               const std::string& event_id,
                                                               const std::string& session_id,
                                                               const std::vector<UpFile>& files) {
  // The steps must run in this order: the PUT addresses come from the sign reply, and completion
  // lists only ids whose PUT succeeded.
  const std::string sign_body = http::encode_body(signing_body(session_id, files));
  auto signed_response = http::send(
      http::post_json(event_path(base, event_id, "/uploads/sign/batch"), token, sign_body));
  if (!signed_response) return std::unexpected("network: " + signed_response.error());
  const http::Reply signed_reply = http::as_json(*signed_response);
  if (!http::is_success(signed_reply.status))
    return std::unexpected(upload_refusal("sign batch", signed_reply.status, signed_reply.body));

  std::vector<UpResult> results;
  std::vector<std::string> upload_ids;
  auto entries = signed_entries(signed_reply.body);
  results.reserve(entries.size());
  // Files are handled one after another and a failing file does not stop the rest. Results follow
  // the reply's order, not that of `files`, and a file the reply leaves out gets no result.
  for (auto& entry : entries) results.push_back(handle_entry(std::move(entry), files, upload_ids));
  // With no upload to complete (all duplicates or failures) no completion request is sent and the
  // per-file results are the command's value.
  if (upload_ids.empty()) return results;

  const std::string complete_body =
      http::encode_body(util::Json{{"session_id", session_id}, {"upload_ids", upload_ids}});
  auto completed = http::send(
      http::post_json(event_path(base, event_id, "/uploads/complete/batch"), token, complete_body));
  // A failed completion send or refusal fails the whole command and drops the per-file results,
  // though their bytes were already PUT; the prefix here is "complete batch: ", not "network: ".
  if (!completed) return std::unexpected("complete batch: " + completed.error());
  const http::Reply completed_reply = http::as_json(*completed);
  if (!http::is_success(completed_reply.status))
    return std::unexpected(
        upload_refusal("complete batch", completed_reply.status, completed_reply.body));
  return results;
}

}  // namespace kestrune::uploader
