// Per-link ledgers of finished files and the folder scan against them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/decode.h"
#include "util/json.h"

namespace kestrune::ledger {

// A file that a scan offers for sending.
struct Pending {
  std::string path;
  std::string rel_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  bool retry = false;
};
void to_json(util::OrderedJson& j, const Pending& p);

// One row of `ledger_mark`: [rel_path, size, mtime_ms, status].
struct LedgerRow {
  std::string rel_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string status;
};
// Exactly four items of the right types; anything else fails.
[[nodiscard]] std::expected<LedgerRow, std::string> decode(const util::Json& v,
                                                           decoding::Tag<LedgerRow>);

[[nodiscard]] std::expected<std::vector<Pending>, std::string> scan_folder(
    AppHandle& app, const std::string& link_id);
[[nodiscard]] std::expected<std::uint64_t, std::string> ledger_mark(
    AppHandle& app, const std::string& link_id, const std::vector<LedgerRow>& entries);
[[nodiscard]] std::expected<void, std::string> ledger_reset(AppHandle& app,
                                                            const std::string& link_id);

}  // namespace kestrune::ledger
