// JPEG metadata carry-over: find a JPEG source's Exif block, set its orientation upright, and
// put it with a colour profile right after a derivative's start-of-image marker.
//
// Also the images a camera JPEG declares in its Multi-Picture Format index (the previews it
// carries after the main picture), so that a copy can tell a file cut inside them.
//
// Byte strings are std::string (any byte value; the same type the file and hash helpers take).
// Every function works on memory only. Nothing here fails: malformed input
// gives no payload, no index, or passes through unchanged, and is never read beyond its end. No
// state; any thread may call every function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/srgb_icc.h"

namespace kestrune::jpeg_metadata {

// The most bytes of a source's start that the Exif walk is given (the decoder's first read).
inline constexpr std::size_t HEAD_LIMIT = 262'144;

// The largest Exif payload `inject` carries (its APP1 length field must fit 16 bits).
inline constexpr std::size_t MAX_EXIF_PAYLOAD = 65'533;

// The most profile bytes one APP2 segment carries.
inline constexpr std::size_t ICC_CHUNK = 65'519;

// `read_exif_payload`: the data of the first APP1 segment that begin with "Exif\0\0" (from
// that identifier to the segment's end), as a view into `head`. None when the head is no JPEG,
// or the walk over the segments before SOS meets a bad marker, a length below 2, a segment that
// ends beyond the head, or SOS before any Exif block. Other APP1 blocks (XMP) are passed over.
[[nodiscard]] std::optional<std::string_view> read_exif_payload(std::string_view head) noexcept;

// The stored orientation (IFD0 tag 0x0112, either byte order) of an Exif payload, when it is
// found and is one of 1..8; none otherwise. Only IFD0 is searched.
[[nodiscard]] std::optional<std::uint8_t> exif_orientation(std::string_view payload) noexcept;

// `normalize_orientation`: a copy of the payload, of the same length, whose IFD0 Orientation
// value reads 1 where the tag can be found; otherwise the copy is unchanged. Only the first two
// bytes of that entry's value field change.
[[nodiscard]] std::string normalize_orientation(std::string_view payload);

// `icc_segments`: the complete APP2 segments (markers included) that carry `profile` in chunks
// of at most ICC_CHUNK bytes, numbered from 1; one segment for an empty profile. A profile that
// would need more than 255 chunks cannot be numbered and gives no segments.
[[nodiscard]] std::vector<std::string> icc_segments(std::string_view profile);

// `inject`: the encoder's JPEG bytes with, right after SOI, an APP1 carrying
// `normalize_orientation(*exif)` (when given and 1..MAX_EXIF_PAYLOAD bytes long) and then the
// APP2 segments of `profile` (when not empty). Bytes that do not begin with SOI, or nothing to
// insert, give `jpeg` back unchanged. The result is sized exactly.
[[nodiscard]] std::string inject(std::string jpeg, std::optional<std::string_view> exif,
                                 std::string_view profile);

// One image that a Multi-Picture Format index declares: its first byte's position in the file
// and its length, as declared (either may lie beyond the file's end).
struct DeclaredImage {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// `read_mp_index`: the images that the file's Multi-Picture Format index declares, in its order.
// The index is the first APP2 segment before SOS whose data begin with "MPF\0": a TIFF header
// ("II" or "MM", 42, the IFD's offset) and an IFD whose MP Entry tag (0xB002) points to 16 bytes
// per image (attribute, size, offset, two dependent-image numbers), every offset counted from
// the TIFF header's first byte in the file; the offset 0 stands for the file's start (the first
// image, the main picture). None when the file declares no images: no such segment before SOS
// (the walk of `read_exif_payload`), or an index that cannot be read: an unknown byte order, an
// IFD or an entry list that does not lie inside the segment, no MP Entry tag, or a tag whose
// byte count is 0 or no whole number of entries. Such an index says nothing that a copy could
// check, and it sits in the file's head, before the main picture's data, so a file cut inside
// it is refused as a main picture cut short.
[[nodiscard]] std::optional<std::vector<DeclaredImage>> read_mp_index(std::string_view file);

// `missing_declared_image`: why `file` does not hold every image that its index declares whole
// (each begins with SOI at its declared start and ends with EOI at its declared end), for the
// first such image, numbered from 1 in the index's order: "the file ends before the end of its
// image {i} of {n}", "the file's image {i} of {n} does not begin with a start-of-image marker",
// "the file's image {i} of {n} does not end with an end-of-image marker". None when it holds
// them all, or declares none (`read_mp_index`).
[[nodiscard]] std::optional<std::string> missing_declared_image(std::string_view file);

}  // namespace kestrune::jpeg_metadata
