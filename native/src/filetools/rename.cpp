#include "filetools/rename.h"

#include "util/not_built.h"

namespace kestrune::rename {

void to_json(util::OrderedJson& j, const RenamePlan& p) {
  j = util::OrderedJson{{"from", p.from}, {"to", p.to}};
}

std::expected<RenamePlan, std::string> decode(const util::Json& v, decoding::Tag<RenamePlan>) {
  if (!v.is_object()) return std::unexpected(decoding::invalid_type(v, "struct RenamePlan"));
  auto from = decoding::field<std::string>(v, "from");
  if (!from) return std::unexpected(from.error());
  auto to = decoding::field<std::string>(v, "to");
  if (!to) return std::unexpected(to.error());
  return RenamePlan{std::move(*from), std::move(*to)};
}

std::expected<std::vector<RenamePlan>, std::string> plan_rename(const std::string&,
                                                                const std::string&, std::uint32_t,
                                                                std::uint32_t) {
  return util::not_built("plan_rename");
}
std::expected<std::uint32_t, std::string> apply_rename(const std::vector<RenamePlan>&) {
  return util::not_built("apply_rename");
}

}  // namespace kestrune::rename
