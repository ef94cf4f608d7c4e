#include "service.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

namespace devservice {
namespace {

// Answers with a detail object holding code and message; some handlers answer with a bare string
// detail instead.
Answer error(int status, const std::string& code, const std::string& message) {
  return {status, Json{{"detail", Json{{"code", code}, {"message", message}}}}};
}

// Gives 64 lowercase hex characters; the tokens map is keyed by this hash, so the raw token never
// appears in the saved state.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Gives twice `bytes` hex characters, each byte being the low 8 bits of one random_device draw;
// the static mutex serializes use of the shared device. Example: random_hex(8) gives 16
// characters, so new_id("evt_") yields "evt_" and 16 hex digits.
std::string random_hex(std::size_t bytes) {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned value = device() & 0xff;
    out += hex[value >> 4];
    out += hex[value & 15];
  }
  return out;
}

// Non-strings and all-whitespace strings give "", which callers treat as a missing value.
std::string trimmed(const Json& value) {
  if (!value.is_string()) return {};
  const auto& s = value.get_ref<const std::string&>();
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A file name safe to use as one path component under the uploads folder.
std::string safe_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  // A leading dot gets an underscore in front, so ".." or ".hidden" never stays a dot name, and an
  // empty name becomes "_". Example: "../a b.jpg" becomes ".._a_b.jpg", then "_.._a_b.jpg".
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  // The cut to 120 characters comes after the prefix is added.
  return out.substr(0, 120);
}

// UTC time to the second with a "Z" suffix.
std::string now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buffer;
}

}  // namespace

Service::Service(std::filesystem::path data, std::string self_base,
                 std::function<void(const std::string&)> print)
    : data_(std::move(data)), self_base_(std::move(self_base)), print_(std::move(print)) {
  // Defaults first; update replaces whole top-level keys present in the file, so a file lacking
  // one keeps its empty default.
  state_ =
      Json{{"users", Json::object()},    {"tokens", Json::object()}, {"events", Json::array()},
           {"sessions", Json::object()}, {"media", Json::object()},  {"favorites", Json::object()}};
  std::ifstream in(data_ / "state.json");
  if (in) {
    // An unparsable or non-object file is ignored and the service starts empty.
    Json loaded = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (loaded.is_object()) state_.update(loaded);
  }
  // Rebuilds the per-event sha256 index from saved media, skipping entries whose sha256 or
  // media_id is not a string.
  for (const auto& [event_id, media] : state_["media"].items()) {
    for (const auto& m : media) {
      if (m.contains("sha256") && m["sha256"].is_string() && m.contains("media_id") &&
          m["media_id"].is_string()) {
        media_by_sha_[event_id][m["sha256"].get<std::string>()] = m["media_id"].get<std::string>();
      }
    }
  }
  // Started last, once the state is loaded.
  saver_ = std::thread([this] { run_saver(); });
}

// Every caller holds mutex_; this only marks the state dirty and wakes the saver, which does the
// writing.
void Service::save() {
  unsaved_ = true;
  changed_.notify_one();
}

// Waits for a change, lets the changes of the next quarter of a second join it, then writes the
// state as it is by then: the file is rewritten a few times a second at most, however many
// uploads complete.
void Service::run_saver() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return unsaved_ || closing_; });
    // When closing with nothing unsaved the thread ends; pending changes are still written once
    // before that.
    if (!unsaved_) return;
    // The wait releases the lock, so handlers keep running and add changes during these 250 ms;
    // closing cuts it short.
    if (!closing_)
      changed_.wait_for(lock, std::chrono::milliseconds(250), [this] { return closing_; });
    // The flag is cleared under the lock before the write, so a change during the write sets it
    // again and causes another round.
    const std::string text = state_.dump(2);
    unsaved_ = false;
    lock.unlock();
    // Writing a temporary file and renaming it replaces state.json in one step rather than leaving
    // it half written.
    const auto target = data_ / "state.json";
    const auto temp = data_ / "state.json.tmp";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << text;
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) std::cerr << "kestrune-devservice: save " << target << ": " << ec.message() << "\n";
    // Relocked before waiting again, as the wait predicate needs.
    lock.lock();
  }
}

// Sets closing under the lock and wakes the saver; join waits for its last write of pending
// changes.
Service::~Service() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_one();
  saver_.join();
}

std::string Service::new_id(const std::string& prefix) { return prefix + random_hex(8); }

// Expects "Bearer <token>" and gives the identifier the token's hash maps to, or "" for anything
// else, which handle answers with 401.
std::string Service::user_of(const std::string& authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return {};
  const std::string token = authorization.substr(scheme.size());
  if (token.empty()) return {};
  auto it = state_["tokens"].find(sha256_hex(token));
  return it == state_["tokens"].end() ? std::string() : it->get<std::string>();
}

// Linear scan; an event of another owner is treated as missing, so callers answer 404.
Json* Service::owned_event(const std::string& user, const std::string& event_id) {
  for (auto& event : state_["events"]) {
    if (event["id"] == event_id && event["owner"] == user) return &event;
  }
  return nullptr;
}

// The session must exist and belong to the same event and user, else null.
const Json* Service::session_of(const std::string& user, const std::string& event_id,
                                const Json& body) {
  if (!body.is_object() || !body.contains("session_id") || !body["session_id"].is_string())
    return nullptr;
  auto& sessions = state_["sessions"];
  auto it = sessions.find(body["session_id"].get<std::string>());
  if (it == sessions.end() || (*it)["event_id"] != event_id || (*it)["owner"] != user)
    return nullptr;
  return &*it;
}

Answer Service::handle(const std::string& method, const std::string& path,
                       const std::string& authorization, const std::string& content_type,
                       const std::string& raw_body) {
  // regex_match needs the whole path to fit: group 1 is the event id without slashes, group 2 the
  // operation. Example: "/events/evt_1/uploads/sign/batch" gives "evt_1" and "uploads/sign/batch".
  static const std::regex kEventPath(R"(/events/([^/]+)/(uploads/session|uploads/sign/batch|)"
                                     R"(uploads/complete/batch|client-favorites))");
  static const std::regex kUploadPath(R"(/__uploads/([A-Za-z0-9_]+))");
  // One lock per request, so handlers run one at a time, including the disk write in put_upload.
  std::lock_guard lock(mutex_);
  // Parsing never throws; invalid or empty text gives a discarded value, which handlers reject
  // because it is not an object.
  const Json body = Json::parse(raw_body, nullptr, /*allow_exceptions=*/false);
  std::smatch match;

  // Upload addresses and the two one-time code paths need no Authorization header.
  if (method == "PUT" && std::regex_match(path, match, kUploadPath))
    return put_upload(match[1], content_type, raw_body);
  if (path == "/auth/otp/request" && method == "POST") return otp_request(body);
  if (path == "/auth/otp/verify" && method == "POST") return otp_verify(body);

  // Unknown paths get 404 before the token check, so they never answer 401.
  const bool known = path == "/events" || std::regex_match(path, match, kEventPath);
  if (!known) return error(404, "not_found", "Not Found");
  const std::string user = user_of(authorization);
  if (user.empty()) return {401, Json{{"detail", "Not authenticated"}}};
  if (path == "/events") {
    if (method == "GET") return list_events(user);
    if (method == "POST") return create_event(user, body);
    return error(405, "method_not_allowed", "Method Not Allowed");
  }
  // match still holds the kEventPath result here, since any path other than "/events" reached this
  // point only by matching it.
  const std::string event_id = match[1];
  const std::string operation = match[2];
  if (operation == "client-favorites" && method == "GET") return favorites(user, event_id);
  if (method != "POST") return error(405, "method_not_allowed", "Method Not Allowed");
  if (operation == "uploads/session") return create_session(user, event_id, body);
  if (operation == "uploads/sign/batch") return sign_batch(user, event_id, body);
  return complete_batch(user, event_id, body);
}

Answer Service::otp_request(const Json& body) {
  const std::string identifier =
      body.is_object() && body.contains("identifier") ? trimmed(body["identifier"]) : "";
  if (identifier.empty())
    return error(422, "invalid_identifier", "Enter a phone number or an email address");
  // Eight hex digits give a 32-bit number, taken modulo 1000000 and zero-padded: 0x0001E240 gives
  // "123456", 42 gives "000042"; the 8-byte buffer holds six digits and the terminator.
  char code[8];
  std::snprintf(code, sizeof code, "%06u",
                static_cast<unsigned>(std::stoul(random_hex(4), nullptr, 16) % 1000000));
  // A new request replaces any code still pending for the same identifier.
  codes_[identifier] = code;
  print_("one-time code for " + identifier + ": " + code);
  return {200, Json{{"sent", true}}};
}

Answer Service::otp_verify(const Json& body) {
  if (!body.is_object()) return error(422, "invalid_body", "Expected a JSON object");
  const std::string identifier = body.contains("identifier") ? trimmed(body["identifier"]) : "";
  const std::string code = body.contains("code") ? trimmed(body["code"]) : "";
  auto it = codes_.find(identifier);
  // A wrong code leaves the pending code in place; a right one is erased, so each code works once.
  if (identifier.empty() || code.empty() || it == codes_.end() || it->second != code)
    return error(401, "invalid_code", "That code is not valid");
  codes_.erase(it);
  auto& users = state_["users"];
  // The first successful verification creates the user, keyed and named by the identifier.
  if (!users.contains(identifier))
    users[identifier] = Json{{"id", new_id("usr_")}, {"name", identifier}};
  // 32 random bytes, 64 hex characters; only its hash is stored, and the token itself goes out in
  // this answer alone.
  const std::string token = random_hex(32);
  state_["tokens"][sha256_hex(token)] = identifier;
  save();
  return {200, Json{{"session_token", token}, {"user", users[identifier]}}};
}

Answer Service::list_events(const std::string& user) {
  Json items = Json::array();
  for (const auto& event : state_["events"]) {
    if (event["owner"] != user) continue;
    // Each event is copied without its owner field and marked with my_role "owner".
    Json shown = event;
    shown.erase("owner");
    shown["my_role"] = "owner";
    items.push_back(std::move(shown));
  }
  // total counts the items returned; there is no paging.
  const auto total = items.size();
  return {200, Json{{"items", std::move(items)}, {"total", total}}};
}

Answer Service::create_event(const std::string& user, const Json& body) {
  if (!body.is_object()) return error(422, "invalid_body", "Expected a JSON object");
  const std::string title = body.contains("title") ? trimmed(body["title"]) : "";
  if (title.empty()) return {422, Json{{"detail", "A title is required"}}};
  // Length is checked in bytes, after trimming.
  if (title.size() > 120) return {422, Json{{"message", "Title too long"}}};
  Json event{{"id", new_id("evt_")},
             {"title", title},
             {"status", "active"},
             {"owner", user},
             {"created_at", now_iso()}};
  // Absent fields become null; present non-string values become "" through trimmed.
  for (const char* key : {"date", "venue", "type", "custom_type", "access_mode"}) {
    event[key] = body.contains(key) ? Json(trimmed(body[key])) : Json(nullptr);
  }
  state_["events"].push_back(event);
  save();
  // The stored event keeps its owner; only the copy answered drops it.
  event.erase("owner");
  event["my_role"] = "owner";
  return {201, event};
}

Answer Service::create_session(const std::string& user, const std::string& event_id,
                               const Json& body) {
  if (owned_event(user, event_id) == nullptr) return error(404, "event_not_found", "No such event");
  // Negative or fractional numbers are not unsigned JSON numbers, so they are rejected.
  if (!body.is_object() || !body.contains("total_files") || !body.contains("total_bytes") ||
      !body["total_files"].is_number_unsigned() || !body["total_bytes"].is_number_unsigned())
    return error(422, "invalid_body", "total_files and total_bytes must be whole numbers");
  const std::string id = new_id("ses_");
  state_["sessions"][id] = Json{{"event_id", event_id},
                                {"owner", user},
                                {"total_files", body["total_files"]},
                                {"total_bytes", body["total_bytes"]},
                                {"created_at", now_iso()}};
  save();
  return {201, Json{{"session_id", id}, {"event_id", event_id}}};
}

Answer Service::sign_batch(const std::string& user, const std::string& event_id, const Json& body) {
  if (owned_event(user, event_id) == nullptr) return error(404, "event_not_found", "No such event");
  if (session_of(user, event_id, body) == nullptr)
    return error(404, "session_not_found", "Upload session not found");
  if (!body.contains("files") || !body["files"].is_array())
    return error(422, "invalid_body", "files must be a list");
  // operator[] creates an empty index for an event with no media yet.
  const auto& known_in_event = media_by_sha_[event_id];
  // A second file with the same sha256 in one batch gets "already" and no upload address.
  std::map<std::string, bool> in_batch;
  Json results = Json::array();
  for (const auto& file : body["files"]) {
    Json entry{{"client_file_id", file.is_object() && file.contains("client_file_id")
                                      ? file["client_file_id"]
                                      : Json(nullptr)}};
    const std::string sha =
        file.is_object() && file.contains("sha256") ? trimmed(file["sha256"]) : "";
    // Results keep one entry per file, in file order; an invalid file gets an error but keeps its
    // client_file_id.
    if (sha.empty() || !file.contains("filename") || !file["filename"].is_string()) {
      entry["error"] = "invalid file";
      results.push_back(std::move(entry));
      continue;
    }
    // Media already completed in the event take precedence over repeats within the batch.
    if (auto known = known_in_event.find(sha); known != known_in_event.end()) {
      entry["duplicate"] = true;
      entry["media_id"] = known->second;
    } else if (in_batch[sha]) {
      entry["already"] = true;
    } else {
      in_batch[sha] = true;
      const std::string upload_id = new_id("upl_");
      // Pending uploads are kept in memory only; put stays false until bytes arrive.
      pending_[upload_id] = Pending{event_id, body["session_id"], file, false, {}};
      entry["duplicate"] = false;
      entry["upload_id"] = upload_id;
      entry["upload_url"] = self_base_ + "/__uploads/" + upload_id;
    }
    results.push_back(std::move(entry));
  }
  return {200, Json{{"results", std::move(results)}}};
}

Answer Service::put_upload(const std::string& upload_id, const std::string& content_type,
                           const std::string& bytes) {
  // The upload id is the only check here; a repeated PUT truncates and rewrites the same file.
  auto it = pending_.find(upload_id);
  if (it == pending_.end()) return error(404, "upload_not_found", "Unknown upload address");
  Pending& p = it->second;
  const auto folder = data_ / "uploads" / p.event_id;
  std::filesystem::create_directories(folder);
  // The upload id in front keeps files with equal names apart.
  const auto target = folder / (upload_id + "-" + safe_name(p.file["filename"].get<std::string>()));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failed write or close both count.
  if (!out) return error(500, "write_failed", "Could not store the upload");
  p.put = true;
  p.stored = target.string();
  // complete_batch takes the media's content_type from this received value.
  p.file["received_content_type"] = content_type;
  p.file["received_size"] = bytes.size();
  return {200, Json::object()};
}

Answer Service::complete_batch(const std::string& user, const std::string& event_id,
                               const Json& body) {
  if (owned_event(user, event_id) == nullptr) return error(404, "event_not_found", "No such event");
  if (session_of(user, event_id, body) == nullptr)
    return error(404, "session_not_found", "Upload session not found");
  if (!body.contains("upload_ids") || !body["upload_ids"].is_array())
    return error(422, "invalid_body", "upload_ids must be a list");
  // Every id is checked before anything changes, so a batch fails with no media added if one id is
  // not a string, unknown, not yet PUT, or of another event.
  for (const auto& id : body["upload_ids"]) {
    auto it = id.is_string() ? pending_.find(id.get<std::string>()) : pending_.end();
    if (it == pending_.end() || !it->second.put || it->second.event_id != event_id)
      return error(400, "upload_incomplete", "An upload of this batch has no bytes");
  }
  Json& media = state_["media"][event_id];
  // operator[] created a null entry for a new event; it becomes an empty list.
  if (media.is_null()) media = Json::array();
  Json media_ids = Json::array();
  for (const auto& id : body["upload_ids"]) {
    // extract removes the pending upload, so a later batch naming the same id gets
    // upload_incomplete.
    auto node = pending_.extract(id.get<std::string>());
    const Json& file = node.mapped().file;
    const std::string media_id = new_id("med_");
    media.push_back(Json{{"media_id", media_id},
                         {"upload_id", id},
                         {"filename", file["filename"]},
                         {"sha256", trimmed(file["sha256"])},
                         {"size", file.value("size", Json(nullptr))},
                         {"folder_path", file.value("folder_path", Json(nullptr))},
                         {"upload_quality", file.value("upload_quality", Json(nullptr))},
                         {"content_type", file.value("received_content_type", Json(nullptr))},
                         {"stored", node.mapped().stored}});
    // Indexing the sha256 makes later sign_batch calls report this file as a duplicate.
    media_by_sha_[event_id][trimmed(file["sha256"])] = media_id;
    media_ids.push_back(media_id);
  }
  save();
  return {200, Json{{"media_ids", std::move(media_ids)}}};
}

Answer Service::favorites(const std::string& user, const std::string& event_id) {
  if (owned_event(user, event_id) == nullptr) return error(404, "event_not_found", "No such event");
  const auto& all = state_["favorites"];
  // An event with no seeded favorites answers an empty list.
  return {200, Json{{"items", all.contains(event_id) ? all[event_id] : Json::array()}}};
}

// Called outside handle, so it takes the lock itself; the event need not exist.
void Service::seed_favorites(const std::string& event_id, Json items) {
  std::lock_guard lock(mutex_);
  state_["favorites"][event_id] = std::move(items);
  save();
}

std::string Service::pending_code(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(identifier);
  // Gives "" when no code is pending for the identifier.
  return it == codes_.end() ? std::string() : it->second;
}

}  // namespace devservice
