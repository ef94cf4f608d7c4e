#include "platform/send_queue.h"

#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace kestrune::platform {

std::uint64_t unacknowledged_bytes(int socket) {
  int queued = 0;
#if defined(__linux__)
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return 0;
#elif defined(SO_NWRITE)
  socklen_t length = sizeof queued;
  if (::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &queued, &length) != 0) return 0;
#else
  // The portable fallback: no count, so everything handed over counts as arrived.
  (void)socket;
#endif
  return queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
}

}  // namespace kestrune::platform
