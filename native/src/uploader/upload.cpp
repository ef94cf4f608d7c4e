// Upload sessions and the signed batch upload: sign the batch, put each file's bytes to the
// address the service returned, complete the batch with the uploads that succeeded.
#include <fmt/format.h>

#include <algorithm>

#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"
#include "util/atomic_save.h"

namespace kestrune::uploader {
namespace {

std::string event_path(const std::string& base, const std::string& event_id,
                       std::string_view rest) {
  return fmt::format("{}/events/{}{}", base, event_id, rest);
}

util::Json nullable(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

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

UpResult failed(std::string id, std::string error) {
  return UpResult{std::move(id), "error", std::nullopt, std::move(error)};
}

// One entry of the signing reply: a duplicate, or the read and PUT of its file. On success the
// entry's upload id is appended to `upload_ids`.
UpResult handle_entry(const util::OrderedJson& entry, const std::vector<UpFile>& files,
                      std::vector<std::string>& upload_ids) {
  const auto* id_value = member(entry, "client_file_id");
  std::string id = id_value != nullptr && id_value->is_string() ? id_value->get<std::string>() : "";

  const auto* duplicate = member(entry, "duplicate");
  if ((duplicate != nullptr && duplicate->is_boolean() && duplicate->get<bool>()) ||
      member(entry, "already") != nullptr) {
    const auto* media = member(entry, "media_id");
    std::optional<std::string> media_id;
    if (media != nullptr && media->is_string()) media_id = media->get<std::string>();
    return UpResult{std::move(id), "duplicate", std::move(media_id), std::nullopt};
  }

  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const UpFile& f) { return f.client_file_id == id; });
  const auto* url = member(entry, "upload_url");
  const auto* upload_id = member(entry, "upload_id");
  if (file == files.end() || url == nullptr || !url->is_string() || upload_id == nullptr ||
      !upload_id->is_string())
    return failed(std::move(id), "missing presign url");

  auto bytes = util::read_file(file->path);
  if (!bytes) return failed(std::move(id), std::move(bytes.error()));
  auto response = http::send(http::put(url->get<std::string>(), file->content_type, *bytes));
  if (!response) return failed(std::move(id), "PUT network: " + response.error());
  if (!http::is_success(response->status))
    return failed(std::move(id),
                  fmt::format("PUT failed ({})", http::status_text(response->status)));
  upload_ids.push_back(upload_id->get<std::string>());
  return UpResult{std::move(id), "uploaded", std::nullopt, std::nullopt};
}

}  // namespace

std::optional<std::string> session_id_from(const util::OrderedJson& body) {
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
  const std::string sign_body = http::encode_body(signing_body(session_id, files));
  auto signed_response = http::send(
      http::post_json(event_path(base, event_id, "/uploads/sign/batch"), token, sign_body));
  if (!signed_response) return std::unexpected("network: " + signed_response.error());
  const http::Reply signed_reply = http::as_json(*signed_response);
  if (!http::is_success(signed_reply.status))
    return std::unexpected(upload_refusal("sign batch", signed_reply.status, signed_reply.body));

  std::vector<UpResult> results;
  std::vector<std::string> upload_ids;
  if (const auto* entries = member(signed_reply.body, "results");
      entries != nullptr && entries->is_array()) {
    results.reserve(entries->size());
    for (const auto& entry : *entries) results.push_back(handle_entry(entry, files, upload_ids));
  }
  if (upload_ids.empty()) return results;

  const std::string complete_body =
      http::encode_body(util::Json{{"session_id", session_id}, {"upload_ids", upload_ids}});
  auto completed = http::send(
      http::post_json(event_path(base, event_id, "/uploads/complete/batch"), token, complete_body));
  if (!completed) return std::unexpected("complete batch: " + completed.error());
  const http::Reply completed_reply = http::as_json(*completed);
  if (!http::is_success(completed_reply.status))
    return std::unexpected(
        upload_refusal("complete batch", completed_reply.status, completed_reply.body));
  return results;
}

}  // namespace kestrune::uploader
