#include "folders/ledger.h"

#include "util/not_built.h"

namespace kestrune::ledger {

void to_json(util::OrderedJson& j, const Pending& p) {
  j = util::OrderedJson{{"path", p.path},
                        {"rel_path", p.rel_path},
                        {"size", p.size},
                        {"mtime_ms", p.mtime_ms},
                        {"retry", p.retry}};
}

std::expected<LedgerRow, std::string> decode(const util::Json& v, decoding::Tag<LedgerRow>) {
  if (!v.is_array()) return std::unexpected(decoding::invalid_type(v, "a tuple of size 4"));
  if (v.size() != 4) {
    return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 4", v.size()));
  }
  auto rel_path = decoding::decode(v[0], decoding::Tag<std::string>{});
  if (!rel_path) return std::unexpected(rel_path.error());
  auto size = decoding::decode(v[1], decoding::Tag<std::uint64_t>{});
  if (!size) return std::unexpected(size.error());
  auto mtime = decoding::decode(v[2], decoding::Tag<std::uint64_t>{});
  if (!mtime) return std::unexpected(mtime.error());
  auto status = decoding::decode(v[3], decoding::Tag<std::string>{});
  if (!status) return std::unexpected(status.error());
  return LedgerRow{std::move(*rel_path), *size, *mtime, std::move(*status)};
}

std::expected<std::vector<Pending>, std::string> scan_folder(AppHandle&, const std::string&) {
  return util::not_built("scan_folder");
}
std::expected<std::uint64_t, std::string> ledger_mark(AppHandle&, const std::string&,
                                                      const std::vector<LedgerRow>&) {
  return util::not_built("ledger_mark");
}
std::expected<void, std::string> ledger_reset(AppHandle&, const std::string&) {
  return util::not_built("ledger_reset");
}

}  // namespace kestrune::ledger
