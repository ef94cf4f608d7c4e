// Properties of the JPEG metadata walks (the Multi-Picture Format index among them) that must
// hold for any input bytes; shared by the libFuzzer target and the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/jpeg_metadata.h"

namespace kestrune::fuzz {

// The first property that fails for `input`, or none.
inline std::optional<std::string> check_jpeg_metadata(std::string_view input) {
  namespace jm = jpeg_metadata;
  const std::string_view exif_id{"Exif\0\0", 6};

  // The input as a JPEG head.
  const auto payload = jm::read_exif_payload(input);
  if (payload) {
    if (payload->data() < input.data() ||
        payload->data() + payload->size() > input.data() + input.size()) {
      return "payload outside the head";
    }
    if (payload->substr(0, exif_id.size()) != exif_id) return "payload without identifier";
  }

  // The input, and the payload found in it, as Exif payloads.
  for (const std::string_view x : {input, payload.value_or(std::string_view{})}) {
    const std::string upright = jm::normalize_orientation(x);
    if (upright.size() != x.size()) return "normalize_orientation changed the length";
    std::size_t changed = 0;
    for (std::size_t i = 0; i < x.size(); ++i) changed += upright[i] != x[i];
    if (changed > 2) return "normalize_orientation changed more than the value";
    const auto before = jm::exif_orientation(x);
    const auto after = jm::exif_orientation(upright);
    if (before && after != 1) return "orientation not upright after normalising";
    if (changed > 0 && after != 1) return "bytes changed but no upright orientation";
  }

  // The input as the encoder's output.
  const std::string out = jm::inject(std::string(input), payload, jm::SRGB_ICC);
  const bool is_jpeg = input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFF &&
                       static_cast<unsigned char>(input[1]) == 0xD8;
  if (!is_jpeg) {
    if (out != input) return "inject changed bytes that are not a JPEG";
  } else {
    const bool with_exif = payload && payload->size() <= jm::MAX_EXIF_PAYLOAD;
    const std::size_t inserted = (with_exif ? 4 + payload->size() : 0) + 18 + jm::SRGB_ICC.size();
    if (out.size() != input.size() + inserted) return "inject result has the wrong size";
    if (std::string_view(out).substr(2 + inserted) != input.substr(2)) {
      return "inject did not keep the encoder's bytes";
    }
    const auto carried = jm::read_exif_payload(out);
    if (with_exif && (!carried || *carried != jm::normalize_orientation(*payload))) {
      return "inject result does not give the upright payload back";
    }
  }

  // The input as a whole camera JPEG: an image the index declares is either held whole or
  // named as missing, and only an index that was read can name one.
  const auto images = jm::read_mp_index(input);
  const auto missing = jm::missing_declared_image(input);
  if (missing && !images) return "an image is missing from a file that declares none";
  if (missing && !missing->starts_with("the file")) return "missing image without its cause";
  if (images && !missing) {
    for (const jm::DeclaredImage& image : *images) {
      if (image.start + image.size > input.size() || image.size < 4) {
        return "a declared image beyond the file passed";
      }
      const std::string_view held = input.substr(image.start, image.size);
      if (!held.starts_with("\xFF\xD8") || !held.ends_with("\xFF\xD9")) {
        return "a declared image without its markers passed";
      }
    }
  }

  // The input as a colour profile.
  std::string joined;
  for (const std::string& segment : jm::icc_segments(input)) joined += segment.substr(18);
  if (joined != input) return "icc_segments lost profile bytes";
  return std::nullopt;
}

}  // namespace kestrune::fuzz
