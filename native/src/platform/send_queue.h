// How much of what was written to a connected socket is still on its way: handed to the
// system, not yet acknowledged by the far end. A socket's buffers can take in megabytes of a
// request at once and then drain for minutes on a slow link, so bytes written are not bytes
// sent. Any thread may call this.
#pragma once

#include <cstdint>

namespace kestrune::platform {

// The bytes written to `socket` that the far end has not acknowledged yet (Linux: SIOCOUTQ;
// where SO_NWRITE exists, what it reports). 0 when the system cannot tell: the socket is no
// connected stream socket, the call fails, or the platform has no such count.
[[nodiscard]] std::uint64_t unacknowledged_bytes(int socket);

}  // namespace kestrune::platform
