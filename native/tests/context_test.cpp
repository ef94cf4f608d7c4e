// The application context built from native/shell.json, the serving of embedded files with
// their fallbacks, and the icons rendered from the page icon.
#include "app/context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/assets.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using context::ContextSource;
using context::EmbeddedFile;

// Root of the source tree; the context and icon tests read native/shell.json and native/icons from
// here, so they check the files that are actually shipped rather than copies.
const std::filesystem::path kSource = KESTRUNE_SOURCE_DIR;

// A Brotli stream of uncompressed meta-blocks: enough to check the expansion without an
// encoder in the test.
std::vector<unsigned char> brotli_stored(std::string_view bytes) {
  // Meta-block headers are written bit by bit, least significant bit first, and each raw chunk
  // follows at a byte boundary.
  std::vector<unsigned char> out;
  std::uint64_t bits = 0;
  int count = 0;
  // Appends the low `width` bits of `value` after the pending bits and moves every full byte to
  // `out`. `value` must fit in `width` bits, or its extra bits would land in the next field.
  auto put = [&](std::uint64_t value, int width) {
    bits |= value << count;
    count += width;
    while (count >= 8) {
      out.push_back(static_cast<unsigned char>(bits & 0xff));
      bits >>= 8;
      count -= 8;
    }
  };
  auto flush = [&] {
    // Pads the pending bits with zeros up to the next byte, because a stored meta-block's data and
    // the stream's end both start byte aligned.
    if (count > 0) put(0, 8 - count);
  };
  put(0, 1);  // window of 2^16 bytes
  // Each meta-block holds at most 65536 bytes, the most four length nibbles can state. For
  // example, 200000 bytes become blocks of 65536, 65536, 65536 and 3392.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const std::size_t length = std::min<std::size_t>(65536, bytes.size() - at);
    put(0, 1);  // not last
    put(0, 2);  // four nibbles of length
    // The length is stored minus one: "abc" puts 2 here. The whole stream for "abc" is 20 00 10 61
    // 62 63 03, and for an empty input it is the single byte 06.
    put(length - 1, 16);
    put(1, 1);  // uncompressed
    flush();
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  put(1, 1);  // last
  put(1, 1);  // and empty
  flush();
  return out;
}

// Owns the paths and the compressed streams that its EmbeddedFile entries are built from, so those
// entries stay usable only while the Table lives.
struct Table {
  std::vector<std::string> paths;
  std::vector<std::vector<unsigned char>> streams;
  std::vector<EmbeddedFile> files;

  explicit Table(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Reserving first means the pushes never reallocate. The path and stream elements each
    // EmbeddedFile is built from therefore keep their addresses while later entries are added.
    paths.reserve(entries.size());
    streams.reserve(entries.size());
    for (const auto& [path, body] : entries) {
      paths.push_back(path);
      streams.push_back(brotli_stored(body));
      // The third field is the size after expansion, which is the length of the uncompressed body.
      files.push_back({paths.back(), streams.back(), body.size()});
    }
  }
};

// Each entry feeds one fallback. "/sub.html" is reached without its suffix, "/dir/index.html" as a
// directory, "odd name.css" through a percent escape, and "/index.html" is the last resort.
const std::vector<std::pair<std::string, std::string>> kPage = {
    {"/assets/index-a1.js", "console.log(1)"},
    {"/assets/index-b2.css", "body{}"},
    {"/assets/odd name.css", "odd"},
    {"/dir/index.html", "dir index"},
    {"/icon.svg", "<svg/>"},
    {"/index.html", "<!doctype html><div id=\"root\"></div>"},
    {"/sub.html", "sub page"},
};

TEST(Serving, FollowsTheFallbackChain) {
  Table table(kPage);
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // The expected results show that a trailing slash is dropped, then ".html" and "/index.html" are
  // tried. Escapes are decoded, so "%69" becomes "i". A bad or cut escape, "..", a bare directory
  // with no index and a case mismatch all fall back to "/index.html".
  for (const Case& c : std::initializer_list<Case>{
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/index.html", "/index.html"},
           {"/assets/index-a1.js", "/assets/index-a1.js"},
           {"/assets/index-a1.js/", "/assets/index-a1.js"},
           {"/sub", "/sub.html"},
           {"/sub/", "/sub.html"},
           {"/dir", "/dir/index.html"},
           {"/dir/", "/dir/index.html"},
           {"/assets/odd%20name.css", "/assets/odd name.css"},
           {"/%69con.svg", "/icon.svg"},
           {"/icon.svg%", "/index.html"},
           {"/icon.svg%zz", "/index.html"},
           {"/no/such/thing", "/index.html"},
           {"/../index.html", "/index.html"},
           {"/assets/", "/index.html"},
           {"/ASSETS/index-a1.js", "/index.html"},
       }) {
    // resolve returns a pointer into `table.files`, or null when nothing, not even the index,
    // matches.
    const auto* file = assets::resolve(table.files, c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.served) << c.request;
  }
}

TEST(Serving, AnswersExpandedBytesWithTheirContentType) {
  Table table(kPage);
  struct Case {
    std::string_view request;
    std::string_view type;
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", "text/html; charset=utf-8", "<!doctype html><div id=\"root\"></div>"},
           {"/assets/index-a1.js", "text/javascript", "console.log(1)"},
           {"/assets/index-b2.css", "text/css", "body{}"},
           {"/icon.svg", "image/svg+xml", "<svg/>"},
       }) {
    auto served = assets::serve(table.files, c.request);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->bytes, c.body);
  }
  // The extension is matched without regard to case. A dot in a directory name is not an
  // extension, so "/a.b/c" gets the generic type.
  EXPECT_EQ(assets::content_type_for("/a/b.JS"), "text/javascript");
  EXPECT_EQ(assets::content_type_for("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(assets::content_type_for("/font.woff2"), "font/woff2");
}

TEST(Serving, ExpandsLargeFilesAndRefusesDamagedStreams) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // 200000 bytes span four meta-blocks, which tests the joining of chunks. The empty file is the
  // one-byte stream that holds only the last, empty block.
  Table table({{"/index.html", big}, {"/empty.txt", ""}});
  auto served = assets::expand(table.files[0]);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, big);
  auto empty = assets::expand(table.files[1]);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // Declaring one byte more than the stream yields makes expand report both counts instead of
  // returning short data.
  EmbeddedFile wrong_size = table.files[0];
  wrong_size.expanded_size = big.size() + 1;
  auto short_stream = assets::expand(wrong_size);
  ASSERT_FALSE(short_stream);
  EXPECT_EQ(short_stream.error(), "expand /index.html: 200000 bytes instead of 200001");

  // The first 3 bytes are the block header and the next 97 are data, so the cut falls inside the
  // first 65536-byte block.
  std::vector<unsigned char> truncated(table.streams[0].begin(), table.streams[0].begin() + 100);
  auto cut = assets::expand({"/index.html", truncated, big.size()});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "expand /index.html: corrupt or oversized Brotli stream");
}

// Without "/index.html" there is no last resort, so an unknown path and even "/" resolve to
// nothing.
TEST(Serving, HasNoAnswerOnlyWithoutAnIndex) {
  Table table(std::vector<std::pair<std::string, std::string>>{{"/other.html", "x"}});
  EXPECT_EQ(assets::resolve(table.files, "/"), nullptr);
  EXPECT_EQ(assets::resolve(table.files, "/nothing"), nullptr);
  EXPECT_FALSE(assets::serve(table.files, "/nothing"));
}

std::string shell_config() { return testing::read_file(kSource / "native/shell.json"); }

TEST(Context, CarriesTheIdentityWindowAndPermissionsOfTheShellConfiguration) {
  Table table(kPage);
  const std::string config = shell_config();
  // The icon must be exactly kWindowIconBytes long. The error expected below implies 32 x 32 x 4 =
  // 4096 bytes.
  const std::vector<unsigned char> icon(context::kWindowIconBytes, 0xff);
  auto built = context::build_context({config, table.files, icon});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->identity.product_name, "Kestrune");
  EXPECT_EQ(built->identity.version, "1.0.0");
  EXPECT_EQ(built->identity.identifier, "com.kestrune.desktop");
  EXPECT_EQ(built->window.label, "main");
  EXPECT_EQ(built->window.title, "Kestrune");
  EXPECT_EQ(built->window.url, "index.html");
  EXPECT_EQ(built->window.width, 1040);
  EXPECT_EQ(built->window.height, 720);
  EXPECT_EQ(built->window.min_width, 880);
  EXPECT_EQ(built->window.min_height, 600);
  EXPECT_EQ(built->dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(built->permissions.opener_schemes,
            (std::set<std::string>{"http", "https", "mailto", "tel"}));

  for (const char* admitted :
       {"plugin:dialog|open", "plugin:dialog|message", "plugin:dialog|save",
        "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:keyring|set",
        "plugin:keyring|get", "plugin:keyring|delete", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:app|version", "plugin:image|new", "plugin:path|join"}) {
    EXPECT_TRUE(built->permissions.admits(admitted)) << admitted;
  }
  // No file system, no programs, no windows, no local paths through the opener.
  for (const char* refused :
       {"plugin:fs|read_file", "plugin:shell|execute", "plugin:shell|spawn", "plugin:window|create",
        "plugin:webview|create_webview_window", "plugin:opener|open_path",
        "plugin:window|set_title", "plugin:dialog|ask", "plugin:keyring|list", "plugin:imagery",
        "plugin:dialog|open ", "list_links", ""}) {
    EXPECT_FALSE(built->permissions.admits(refused)) << refused;
  }
  EXPECT_EQ(context::acl_refusal("plugin:fs|read_file"),
            "Command plugin:fs|read_file not allowed by ACL");
}

TEST(Context, RefusesToBuildFromAnIncompleteSource) {
  Table page(kPage);
  Table no_index(std::vector<std::pair<std::string, std::string>>{{"/assets/index-a1.js", "x"}});
  const std::string config = shell_config();
  const std::vector<unsigned char> icon(context::kWindowIconBytes, 0);
  const std::vector<unsigned char> small_icon(1024, 0);
  std::string no_main = config;
  // Both replacements keep the 15-character length and rely on the exact spacing in shell.json. If
  // that text is absent, find returns npos and replace throws out_of_range instead of failing just
  // one case.
  no_main.replace(no_main.find("\"label\": \"main\""), 15, "\"label\": \"side\"");
  std::string no_size = config;
  no_size.replace(no_size.find("\"minWidth\": 880"), 15, "\"minWidth\": -88");
  struct Case {
    std::string config;
    // The spans only view the Tables and icon vectors declared above, which outlive the loop.
    std::span<const EmbeddedFile> files;
    std::span<const unsigned char> icon;
    std::string failure;
  };
  // A truncated object and a JSON array both count as not being an object.
  for (const Case& c : std::vector<Case>{
           {"{\"productName\": \"Kestrune\"", page.files, icon,
            "shell configuration: not a valid JSON object"},
           {"[]", page.files, icon, "shell configuration: not a valid JSON object"},
           {no_main, page.files, icon, "shell configuration: no window \"main\""},
           {no_size, page.files, icon,
            "shell configuration: `minWidth` must be a positive whole number"},
           {config, no_index.files, icon, "embedded front end: no \"/index.html\" was built in"},
           {config, page.files, small_icon,
            "window icon: 1024 bytes instead of 4096 (32 x 32 RGBA)"},
       }) {
    auto built = context::build_context({c.config, c.files, c.icon});
    ASSERT_FALSE(built) << c.failure;
    EXPECT_EQ(built.error(), c.failure);
  }
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  // Reads a big-endian 32-bit value. PNG stores the IHDR width at offset 16 and the height at 20,
  // after the 8-byte signature and the chunk's length and type.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  // Bytes 1 to 3 of the signature spell "PNG". A file too short or not a PNG gives {0, 0}, which
  // never equals an expected size.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

TEST(Icons, AreRenderedFromThePageIconInEveryBundleFormat) {
  const auto icons = kSource / "native/icons";
  EXPECT_EQ(png_size(testing::read_file(icons / "32x32.png")), std::make_pair(32u, 32u));
  EXPECT_EQ(png_size(testing::read_file(icons / "128x128.png")), std::make_pair(128u, 128u));
  EXPECT_EQ(png_size(testing::read_file(icons / "128x128@2x.png")), std::make_pair(256u, 256u));
  EXPECT_EQ(testing::read_file(icons / "icon.icns").substr(0, 4), "icns");
  // An ICO header begins with a zero reserved word and then type 1, stored little-endian.
  EXPECT_EQ(testing::read_file(icons / "icon.ico").substr(0, 4), std::string("\0\0\1\0", 4));
  const std::string rgba = testing::read_file(icons / "32x32.rgba");
  ASSERT_EQ(rgba.size(), context::kWindowIconBytes);
  // The corner is transparent (rounded square); the middle of the left edge is the teal fill.
  EXPECT_EQ(std::uint8_t(rgba[3]), 0);
  // (row 16 x 32 columns + column 1) x 4 bytes per pixel gives offset 2052, the first RGBA byte of
  // that pixel.
  const std::size_t edge = (16 * 32 + 1) * 4;
  EXPECT_EQ(std::uint8_t(rgba[edge]), 0x1F);
  EXPECT_EQ(std::uint8_t(rgba[edge + 1]), 0x5F);
  EXPECT_EQ(std::uint8_t(rgba[edge + 2]), 0x63);
  EXPECT_EQ(std::uint8_t(rgba[edge + 3]), 0xFF);
}

}  // namespace
}  // namespace kestrune
