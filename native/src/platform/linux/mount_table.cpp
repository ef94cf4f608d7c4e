#include "platform/linux/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "util/read_file.h"

namespace kestrune::platform {
namespace {

// The next field of a line, separated by single spaces; empty at the end.
std::string_view next_field(std::string_view& line) {
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  return field;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The table writes a space, tab, newline and backslash of a path as \ and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

MountsBelow mounts_below(std::string_view mountinfo, std::string_view real_root) {
  MountsBelow found;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // Mount id, parent id, device, root of the mount within its file system, mount point.
    const std::string_view id = next_field(line);
    (void)next_field(line);
    const std::string_view device = next_field(line);
    (void)next_field(line);
    const std::string_view point_field = next_field(line);
    if (id.empty() || device.empty() || point_field.empty()) continue;
    const std::string point = unescape(point_field);
    // Strictly below: a mount at the root itself is the root's own business.
    if (point.size() <= real_root.size() || point.compare(0, real_root.size(), real_root) != 0 ||
        (point[real_root.size()] != '/' && real_root != "/")) {
      continue;
    }
    std::string& stacked = found[point];
    if (!stacked.empty()) stacked.push_back(',');
    stacked.append(id).push_back(' ');
    stacked.append(device);
  }
  return found;
}

namespace {

// The one reading of the table that every notifier shares, renewed when its own descriptor says
// the table changed since.
class SharedReading {
 public:
  SharedReading() : fd_(open_table()) {}

  MountsBelow below(std::string_view real_root) {
    std::lock_guard lock(mutex_);
    if (!read_ || changed()) {
      // The change is taken before the read, so one made during it is read again next time.
      all_ = mounts_below(read_whole(), "/");
      read_ = true;
      reads_.fetch_add(1, std::memory_order_relaxed);
    }
    // Every point below `real_root` starts with it and a separator, so they lie together.
    std::string prefix(real_root);
    if (prefix != "/") prefix.push_back('/');
    MountsBelow found;
    for (auto it = all_.lower_bound(prefix); it != all_.end() && it->first.starts_with(prefix);
         ++it) {
      found.insert(found.end(), *it);
    }
    return found;
  }

  [[nodiscard]] std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  static int open_table() { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }

  // Whether the table changed since the last look; takes the change.
  bool changed() {
    pollfd fd{fd_.get(), POLLPRI, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLPRI | POLLERR)) != 0;
  }

  // The table as it stands; nothing when it cannot be read.
  std::string read_whole() {
    if (fd_.get() < 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return {};
    return util::read_to_end(fd_).value_or(std::string());
  }

  std::mutex mutex_;
  util::Fd fd_;
  bool read_ = false;
  MountsBelow all_;
  std::atomic<std::uint64_t> reads_{0};
};

// Never destroyed: watches run until the process ends, their threads with them.
SharedReading& shared_reading() {
  static auto* const reading = new SharedReading();
  return *reading;
}

}  // namespace

MountTable::MountTable() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

MountsBelow MountTable::below(std::string_view real_root) {
  if (fd_.get() < 0) return {};
  return shared_reading().below(real_root);
}

std::uint64_t mount_table_reads() { return shared_reading().reads(); }

}  // namespace kestrune::platform
