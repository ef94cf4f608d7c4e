/*
 * Carries out the open, read and finish steps of an unchanged read. `open` builds the object from
 * `util::open_regular` and the stat it fills, then takes the lease on that descriptor. `finish`
 * compares the descriptor's stat, the byte count and what the path names now against that first
 * stat. `read_unchanged` puts one whole-file read between the two.
 */
#include "platform/unchanged_read.h"

#include <sys/stat.h>

#include "util/file_identity.h"
#include "util/open.h"
#include "util/read_file.h"

namespace kestrune::platform {
namespace {

// Pairs a fault kind with one of this module's own cause texts (kStillWritten or kChanged), as
// opposed to the system errors passed through elsewhere.
ReadFailure failure(ReadFault fault, std::string_view cause) {
  return ReadFailure{fault, util::OsError::fault(cause)};
}

}  // namespace

std::expected<UnchangedRead, ReadFailure> UnchangedRead::open(const std::string& path) {
  struct stat st {};
  auto opened = util::open_regular(path, st);
  if (!opened) return std::unexpected(ReadFailure{ReadFault::open, std::move(opened.error())});
  UnchangedRead read(path, std::move(*opened), st);
  // Only writer_open refuses the read here; when no lease could be taken, the size, time and
  // identity checks in `finish` are the only guard left.
  read.lease_ = take_read_lease(read.file());
  if (read.lease_ == ReadLease::writer_open) {
    return std::unexpected(failure(ReadFault::written, kStillWritten));
  }
  return read;
}

std::expected<void, ReadFailure> UnchangedRead::finish(std::uint64_t bytes) const {
  // The lease is checked only when one was held; without one this step passes and the metadata
  // checks below decide.
  if (lease_ == ReadLease::held && !read_lease_kept(file())) {
    return std::unexpected(failure(ReadFault::written, kStillWritten));
  }
  struct stat after {};
  // Looked up through the descriptor rather than the path, so this sees the very file that was
  // read even if the name moved.
  if (::fstat(file().get(), &after) != 0) {
    return std::unexpected(ReadFailure{ReadFault::read, util::OsError::last()});
  }
  // The name is looked at too: a new version saved over it meanwhile is not the file read.
  const util::FileIdentity before = util::identity_of(before_);
  // Resolved from the working folder with links followed, as the open was, so a relative path is
  // looked up as it was then.
  const auto named = util::identity_at(util::BaseFolder::working(), path_, util::Links::follow);
  // Example: a file of 1000 bytes at open of which the caller read 800 fails as kChanged even if
  // nothing else moved; a failed lookup of the name fails the same way.
  if (util::identity_of(after) != before || bytes != before.size || !named ||
      !named->same_file(before)) {
    return std::unexpected(failure(ReadFault::changed, kChanged));
  }
  return {};
}

std::expected<std::string, ReadFailure> read_unchanged(const std::string& path) {
  auto file = UnchangedRead::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = util::read_to_end(file->file());
  if (!bytes) return std::unexpected(ReadFailure{ReadFault::read, std::move(bytes.error())});
  // Given the count actually read, so a file that grew or shrank during the read is caught by the
  // size comparison.
  if (auto unchanged = file->finish(bytes->size()); !unchanged) {
    return std::unexpected(std::move(unchanged.error()));
  }
  return std::move(*bytes);
}

}  // namespace kestrune::platform
