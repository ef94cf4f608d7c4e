#include "imaging/derive.h"

#include "util/not_built.h"

namespace kestrune::derive {

void to_json(util::OrderedJson& j, const CompressResult& r) {
  j = util::OrderedJson{{"src_path", r.src_path},
                        {"dest_path", r.dest_path},
                        {"file_name", r.file_name},
                        {"original_bytes", r.original_bytes},
                        {"compressed_bytes", r.compressed_bytes},
                        {"width", r.width},
                        {"height", r.height},
                        {"sha256", r.sha256}};
}

std::expected<CompressResult, std::string> compress_tier(const std::string&,
                                                         const std::optional<std::string>&,
                                                         const std::string&) {
  return util::not_built("compress_tier");
}

}  // namespace kestrune::derive
