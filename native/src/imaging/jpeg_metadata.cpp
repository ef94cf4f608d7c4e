#include "imaging/jpeg_metadata.h"

#include <algorithm>
#include <cstring>

namespace kestrune::jpeg_metadata {
namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kSoi = 0xD8;
constexpr unsigned char kSos = 0xDA;
constexpr unsigned char kApp1 = 0xE1;
constexpr unsigned char kApp2 = 0xE2;
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};
constexpr std::string_view kMpfId{"MPF\0", 4};
constexpr std::uint16_t kMpEntryTag = 0xB002;
constexpr std::size_t kMpEntrySize = 16;
constexpr unsigned char kEoi = 0xD9;
constexpr std::uint16_t kOrientationTag = 0x0112;
// Offset of the TIFF header within the payload; the IFD0 offset counts from here.
constexpr std::size_t kTiffStart = 6;
constexpr std::size_t kEntrySize = 12;
constexpr std::size_t kMaxChunks = 255;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint16_t be16(std::string_view s, std::size_t i) {
  return static_cast<std::uint16_t>((byte_at(s, i) << 8) | byte_at(s, i + 1));
}

// Reads the payload's numbers in its own byte order; the caller checks every range first.
struct Tiff {
  std::string_view bytes;
  bool little;

  std::uint16_t u16(std::size_t i) const {
    const std::uint16_t a = byte_at(bytes, i);
    const std::uint16_t b = byte_at(bytes, i + 1);
    return static_cast<std::uint16_t>(little ? (b << 8) | a : (a << 8) | b);
  }
  std::uint32_t u32(std::size_t i) const {
    const std::uint32_t lo = u16(little ? i : i + 2);
    const std::uint32_t hi = u16(little ? i + 2 : i);
    return (hi << 16) | lo;
  }
};

// Where the value field of IFD0's Orientation entry starts, and the payload's byte order.
struct OrientationField {
  std::size_t offset;
  bool little;
};

// The first IFD of the TIFF data `t` (header at t[0], every offset counted from there): the
// byte order, where its entries start and how many it declares (which may run beyond `t`).
struct FirstIfd {
  Tiff tiff;
  std::uint64_t entries;
  std::uint16_t count;
};

std::optional<FirstIfd> first_ifd(std::string_view t) {
  if (t.size() < 8) return std::nullopt;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  const Tiff tiff{t, little};
  // In 64 bits, so that no offset read from the input can wrap around a length check.
  const std::uint64_t o = tiff.u32(4);
  if (o + 2 > t.size()) return std::nullopt;
  return FirstIfd{tiff, o + 2, tiff.u16(static_cast<std::size_t>(o))};
}

std::optional<OrientationField> find_orientation(std::string_view x) {
  if (x.size() < kTiffStart) return std::nullopt;
  const std::string_view t = x.substr(kTiffStart);
  const auto ifd = first_ifd(t);
  if (!ifd) return std::nullopt;
  for (std::uint64_t i = 0; i < ifd->count; ++i) {
    const std::uint64_t s = ifd->entries + kEntrySize * i;
    if (s + kEntrySize > t.size()) break;
    if (ifd->tiff.u16(static_cast<std::size_t>(s)) == kOrientationTag) {
      return OrientationField{static_cast<std::size_t>(kTiffStart + s + 8), ifd->tiff.little};
    }
  }
  return std::nullopt;
}

// Sets the Orientation value to 1 in `out`, a copy of `payload` that starts at `out[at]`.
void set_upright(std::string& out, std::size_t at, std::string_view payload) {
  if (const auto field = find_orientation(payload)) {
    out[at + field->offset] = static_cast<char>(field->little ? 1 : 0);
    out[at + field->offset + 1] = static_cast<char>(field->little ? 0 : 1);
  }
}

// The data of the first segment before SOS with the marker `code` whose data begin with `id`
// (from the identifier to the segment's end), as a view into `h`; none when the walk meets a bad
// marker, a length below 2 or a segment that ends beyond `h` first.
std::optional<std::string_view> find_segment(std::string_view h, std::uint8_t code,
                                             std::string_view id) noexcept {
  const std::size_t n = h.size();
  if (n < 6 || byte_at(h, 0) != kMarker || byte_at(h, 1) != kSoi) return std::nullopt;
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (byte_at(h, p) != kMarker) break;
    const std::uint8_t c = byte_at(h, p + 1);
    if (c == kSos) break;
    const std::size_t length = be16(h, p + 2);
    if (length < 2) break;
    const std::size_t end = p + 2 + length;
    if (end > n) break;
    // The identifier must lie inside the segment, or the data would be a few stray bytes.
    if (c == code && end >= p + 4 + id.size() && h.substr(p + 4, id.size()) == id) {
      return h.substr(p + 4, end - (p + 4));
    }
    p = end;
  }
  return std::nullopt;
}

void append_be16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::optional<std::string_view> read_exif_payload(std::string_view h) noexcept {
  return find_segment(h, kApp1, kExifId);
}

std::optional<std::uint8_t> exif_orientation(std::string_view payload) noexcept {
  const auto field = find_orientation(payload);
  if (!field) return std::nullopt;
  // The entry lies wholly inside the payload, so its value field's first two bytes do too.
  const std::uint16_t value = Tiff{payload, field->little}.u16(field->offset);
  if (value < 1 || value > 8) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::string normalize_orientation(std::string_view payload) {
  std::string copy(payload);
  set_upright(copy, 0, payload);
  return copy;
}

std::vector<std::string> icc_segments(std::string_view profile) {
  const std::size_t z = profile.size();
  const std::size_t chunks = z == 0 ? 1 : (z + ICC_CHUNK - 1) / ICC_CHUNK;
  // The sequence numbers are single bytes: a longer profile cannot be labelled correctly.
  if (chunks > kMaxChunks) return {};
  std::vector<std::string> segments;
  segments.reserve(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::string_view chunk = profile.substr(std::min(z, i * ICC_CHUNK), ICC_CHUNK);
    std::string segment;
    segment.reserve(18 + chunk.size());
    segment.push_back(static_cast<char>(kMarker));
    segment.push_back(static_cast<char>(kApp2));
    append_be16(segment, chunk.size() + 16);
    segment.append(kIccId);
    segment.push_back(static_cast<char>(i + 1));
    segment.push_back(static_cast<char>(chunks));
    segment.append(chunk);
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::string inject(std::string jpeg, std::optional<std::string_view> exif,
                   std::string_view profile) {
  if (jpeg.size() < 2 || byte_at(jpeg, 0) != kMarker || byte_at(jpeg, 1) != kSoi) return jpeg;
  const bool with_exif = exif && !exif->empty() && exif->size() <= MAX_EXIF_PAYLOAD;
  const std::vector<std::string> icc =
      profile.empty() ? std::vector<std::string>{} : icc_segments(profile);
  if (!with_exif && icc.empty()) return jpeg;

  std::size_t total = jpeg.size();
  if (with_exif) total += 4 + exif->size();
  for (const std::string& segment : icc) total += segment.size();

  std::string out;
  out.reserve(total);
  out.append(jpeg, 0, 2);
  if (with_exif) {
    out.push_back(static_cast<char>(kMarker));
    out.push_back(static_cast<char>(kApp1));
    append_be16(out, exif->size() + 2);
    // normalize_orientation, written straight into the result so the payload is copied once.
    const std::size_t at = out.size();
    out.append(*exif);
    set_upright(out, at, *exif);
  }
  for (const std::string& segment : icc) out.append(segment);
  out.append(jpeg, 2);
  return out;
}

std::optional<std::vector<DeclaredImage>> read_mp_index(std::string_view file) {
  const auto segment = find_segment(file, kApp2, kMpfId);
  if (!segment) return std::nullopt;
  // The index is a TIFF header and one IFD, its offsets counted from the header's first byte.
  const std::string_view x = segment->substr(kMpfId.size());
  const std::uint64_t header_at = static_cast<std::uint64_t>(x.data() - file.data());
  const std::size_t n = x.size();
  const auto ifd = first_ifd(x);
  if (!ifd) return std::nullopt;
  const Tiff& tiff = ifd->tiff;
  for (std::uint64_t i = 0; i < ifd->count; ++i) {
    const std::uint64_t s = ifd->entries + kEntrySize * i;
    if (s + kEntrySize > n) return std::nullopt;
    if (tiff.u16(static_cast<std::size_t>(s)) != kMpEntryTag) continue;
    const std::uint64_t bytes = tiff.u32(static_cast<std::size_t>(s + 4));
    const std::uint64_t at = tiff.u32(static_cast<std::size_t>(s + 8));
    if (bytes == 0 || bytes % kMpEntrySize != 0 || at + bytes > n) return std::nullopt;
    std::vector<DeclaredImage> images;
    images.reserve(static_cast<std::size_t>(bytes / kMpEntrySize));
    for (std::uint64_t e = at; e < at + bytes; e += kMpEntrySize) {
      const std::uint64_t size = tiff.u32(static_cast<std::size_t>(e + 4));
      const std::uint64_t offset = tiff.u32(static_cast<std::size_t>(e + 8));
      // The first image is the file's own start, declared with the offset 0.
      images.push_back(DeclaredImage{offset == 0 ? 0 : header_at + offset, size});
    }
    return images;
  }
  return std::nullopt;
}

std::optional<std::string> missing_declared_image(std::string_view file) {
  const auto images = read_mp_index(file);
  if (!images) return std::nullopt;
  const std::size_t total = images->size();
  for (std::size_t i = 0; i < total; ++i) {
    const DeclaredImage& image = (*images)[i];
    const std::string which = std::to_string(i + 1) + " of " + std::to_string(total);
    if (image.start + image.size > file.size()) {
      return "the file ends before the end of its image " + which;
    }
    const auto start = static_cast<std::size_t>(image.start);
    const auto end = static_cast<std::size_t>(image.start + image.size);
    if (image.size < 2 || byte_at(file, start) != kMarker || byte_at(file, start + 1) != kSoi) {
      return "the file's image " + which + " does not begin with a start-of-image marker";
    }
    if (image.size < 4 || byte_at(file, end - 2) != kMarker || byte_at(file, end - 1) != kEoi) {
      return "the file's image " + which + " does not end with an end-of-image marker";
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::jpeg_metadata
