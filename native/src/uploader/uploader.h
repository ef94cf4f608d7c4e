// The event service client: sign-in, events, upload sessions, batch upload, favourite picks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/decode.h"
#include "util/json.h"

namespace kestrune::uploader {

struct LoginOut {
  std::string token;
  util::OrderedJson user;
};
void to_json(util::OrderedJson& j, const LoginOut& l);

struct EventBrief {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<std::string> status;
  std::optional<std::string> role;
};
void to_json(util::OrderedJson& j, const EventBrief& e);

struct UpFile {
  std::string client_file_id;
  std::string path;
  std::string filename;
  std::string content_type;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> folder_path;
  std::optional<std::string> upload_quality;
};
[[nodiscard]] std::expected<UpFile, std::string> decode(const util::Json& v, decoding::Tag<UpFile>);

struct UpResult {
  std::string client_file_id;
  std::string status;
  std::optional<std::string> media_id;
  std::optional<std::string> error;
};
void to_json(util::OrderedJson& j, const UpResult& r);

struct FavGroup {
  std::string client;
  std::uint64_t count = 0;
  std::vector<std::string> filenames;
};
void to_json(util::OrderedJson& j, const FavGroup& g);

struct FavPicks {
  std::vector<FavGroup> groups;
  std::vector<std::string> all;
};
void to_json(util::OrderedJson& j, const FavPicks& p);

[[nodiscard]] std::expected<void, std::string> otp_request(const std::string& base,
                                                           const std::string& identifier);
[[nodiscard]] std::expected<LoginOut, std::string> otp_verify(const std::string& base,
                                                              const std::string& identifier,
                                                              const std::string& code);
[[nodiscard]] std::expected<std::vector<EventBrief>, std::string> list_events(
    const std::string& base, const std::string& token);
[[nodiscard]] std::expected<EventBrief, std::string> create_event(
    const std::string& base, const std::string& token, const std::string& title,
    const std::optional<std::string>& date, const std::optional<std::string>& venue,
    const std::optional<std::string>& event_type, const std::optional<std::string>& custom_type,
    const std::optional<std::string>& access_mode);
[[nodiscard]] std::expected<std::string, std::string> create_session(const std::string& base,
                                                                     const std::string& token,
                                                                     const std::string& event_id,
                                                                     std::uint32_t total_files,
                                                                     std::uint64_t total_bytes);
[[nodiscard]] std::expected<std::vector<UpResult>, std::string> upload_files(
    const std::string& base, const std::string& token, const std::string& event_id,
    const std::string& session_id, const std::vector<UpFile>& files);
[[nodiscard]] std::expected<FavPicks, std::string> fetch_client_favorites(
    const std::string& base, const std::string& token, const std::string& event_id);

}  // namespace kestrune::uploader
