/*
 * Answers one page request from the embedded file table. `serve` first calls `resolve`, which
 * decodes the request through `lookup_path` and tries candidate table paths with `find`. It then
 * expands the chosen file's Brotli bytes and picks a content type from that file's own table path.
 * Nothing is kept between calls; each works only on the span it is given.
 */
#include "app/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kestrune::assets {
namespace {

// Returning -1 for a non-hex digit lets `lookup_path` keep a malformed escape exactly as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A linear scan with an exact byte comparison; if the table holds a path twice, the first row
// wins.
const context::EmbeddedFile* find(std::span<const context::EmbeddedFile> files,
                                  std::string_view path) {
  auto it = std::ranges::find_if(
      files, [&](const context::EmbeddedFile& file) { return file.path == path; });
  return it == files.end() ? nullptr : &*it;
}

}  // namespace

std::string lookup_path(std::string_view request_path) {
  // Only one trailing slash is dropped: "/docs//" is looked up as "/docs/".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string out;
  out.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    // The escape needs two characters after the '%'. "%41" (size 3, i=0, 2<3) becomes "A", while a
    // trailing "a%4" stays as written. "%2F" decodes to '/' and then acts as a separator.
    if (c == '%' && i + 2 < request_path.size()) {
      const int high = hex_value(request_path[i + 1]);
      const int low = hex_value(request_path[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

const context::EmbeddedFile* resolve(std::span<const context::EmbeddedFile> files,
                                     std::string_view request_path) {
  std::string path = lookup_path(request_path);
  // The table paths begin with "/", so "about" and "/about" both resolve to the same file.
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  if (path.empty()) return find(files, "/index.html");
  // For "/about" the order is "/about", "/about.html", "/about/index.html", then "/index.html", so
  // any unknown route gets the index page.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const auto* file = find(files, candidate)) return file;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/app" is sent as octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot));
  // Lowercasing the extension lets ".PNG" match ".png".
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> expand(const context::EmbeddedFile& file) {
  // The buffer holds exactly the recorded size, so a stream that expands past it makes Brotli
  // fail. A stream that expands short is caught by the size check below.
  std::string out(file.expanded_size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected(fmt::format("expand {}: corrupt or oversized Brotli stream", file.path));
  }
  if (size != file.expanded_size) {
    return std::unexpected(
        fmt::format("expand {}: {} bytes instead of {}", file.path, size, file.expanded_size));
  }
  return out;
}

std::expected<Served, std::string> serve(std::span<const context::EmbeddedFile> files,
                                         std::string_view request_path) {
  const auto* file = resolve(files, request_path);
  // `resolve` returns null only when "/index.html" is missing from the table.
  if (file == nullptr) return std::unexpected(std::string("no \"/index.html\" is embedded"));
  auto bytes = expand(*file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Served{std::string(file->path), std::string(content_type_for(file->path)),
                std::move(*bytes)};
}

}  // namespace kestrune::assets
