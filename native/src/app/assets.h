// Serving the embedded front end: which stored file answers a request path, its expanded bytes
// and its content type. No GTK here; the window's scheme handler calls `serve` on the main
// thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/context.h"

namespace kestrune::assets {

// The request path as looked up: one trailing "/" dropped and percent-escapes decoded (an
// escape that is not two hexadecimal digits stays as written). "" stands for the index.
[[nodiscard]] std::string lookup_path(std::string_view request_path);

// The file that answers `request_path`: the path itself, else with ".html" added, else with
// "/index.html" added, else "/index.html". Null only when the table has no "/index.html".
[[nodiscard]] const context::EmbeddedFile* resolve(std::span<const context::EmbeddedFile> files,
                                                   std::string_view request_path);

// The content type by extension: "text/html; charset=utf-8", "text/javascript",
// "text/css", "image/svg+xml", ... and "application/octet-stream" for anything unknown.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// Expands a stored Brotli stream. Fails when the stream is corrupt or does not expand to the
// recorded size: "expand {path}: {cause}".
[[nodiscard]] std::expected<std::string, std::string> expand(const context::EmbeddedFile& file);

struct Served {
  std::string path;  // the table path that answered
  std::string content_type;
  std::string bytes;
};

// The whole answer to one request of the page.
[[nodiscard]] std::expected<Served, std::string> serve(std::span<const context::EmbeddedFile> files,
                                                       std::string_view request_path);

}  // namespace kestrune::assets
