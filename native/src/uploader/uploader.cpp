// The records of the service client: how they are written for the page and read from it.
#include "uploader/uploader.h"

namespace kestrune::uploader {

namespace {
// Ordered JSON, unlike upload.cpp's helper, so the page sees keys in the order written below.
util::OrderedJson nullable(const std::optional<std::string>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}
}  // namespace

// Each record's keys reach the page in the order listed, since OrderedJson keeps insertion order.
void to_json(util::OrderedJson& j, const LoginOut& l) {
  j = util::OrderedJson{{"token", l.token}, {"user", l.user}};
}
void to_json(util::OrderedJson& j, const EventBrief& e) {
  j = util::OrderedJson{{"id", e.id},
                        {"title", e.title},
                        {"date", nullable(e.date)},
                        {"status", nullable(e.status)},
                        {"role", nullable(e.role)}};
}
void to_json(util::OrderedJson& j, const UpResult& r) {
  j = util::OrderedJson{{"client_file_id", r.client_file_id},
                        {"status", r.status},
                        {"media_id", nullable(r.media_id)},
                        {"error", nullable(r.error)}};
}
void to_json(util::OrderedJson& j, const FavGroup& g) {
  // count is copied as stored; picks_from sets it to the size of filenames.
  j = util::OrderedJson{{"client", g.client}, {"count", g.count}, {"filenames", g.filenames}};
}
void to_json(util::OrderedJson& j, const FavPicks& p) {
  j = util::OrderedJson{{"groups", p.groups}, {"all", p.all}};
}

// Fields are read in a fixed order and the first failure is returned, so {} reports only
// client_file_id's error. size must decode as an unsigned 64-bit number.
std::expected<UpFile, std::string> decode(const util::Json& v, decoding::Tag<UpFile>) {
  if (!v.is_object()) return std::unexpected(decoding::invalid_type(v, "struct UpFile"));
  UpFile f;
  // The lambda yields the error text or nothing, so each field below bails out with one test.
  auto text = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
    auto value = decoding::field<std::string>(v, key);
    if (!value) return value.error();
    out = std::move(*value);
    return std::nullopt;
  };
  if (auto e = text("client_file_id", f.client_file_id)) return std::unexpected(*e);
  if (auto e = text("path", f.path)) return std::unexpected(*e);
  if (auto e = text("filename", f.filename)) return std::unexpected(*e);
  if (auto e = text("content_type", f.content_type)) return std::unexpected(*e);
  if (auto e = text("sha256", f.sha256)) return std::unexpected(*e);
  auto size = decoding::field<std::uint64_t>(v, "size");
  if (!size) return std::unexpected(size.error());
  f.size = *size;
  auto folder = decoding::optional_field<std::string>(v, "folder_path");
  if (!folder) return std::unexpected(folder.error());
  f.folder_path = std::move(*folder);
  auto quality = decoding::optional_field<std::string>(v, "upload_quality");
  if (!quality) return std::unexpected(quality.error());
  f.upload_quality = std::move(*quality);
  return f;
}

}  // namespace kestrune::uploader
