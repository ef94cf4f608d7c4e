// platform/file_calls.h for a system without a backend of its own: none of the calls is offered,
// so every file step takes its portable way (reads and writes, a hard link, no lease).
#include "platform/file_calls.h"

namespace kestrune::platform {

std::expected<bool, util::OsError> copy_in_kernel(const util::Fd&, const util::Fd&, std::uint64_t,
                                                  std::uint64_t& copied) {
  copied = 0;
  return false;
}

void copy_extended_attributes(const util::Fd&, const util::Fd&) {}

std::expected<bool, util::OsError> rename_no_replace(util::BaseFolder, const std::string&,
                                                     const std::string&) {
  return false;
}

ReadLease take_read_lease(const util::Fd&) { return ReadLease::unavailable; }

bool read_lease_kept(const util::Fd&) { return false; }

}  // namespace kestrune::platform
