#pragma once

#include "wsclient/runtime.h"

namespace velmora::wsclient {

// Lets the kernel end the connection on socket `fd` when the peer stops answering at the TCP level
// (a failure to set an option only leaves that watch out).
void watch_for_dead_peer(int fd, const DeadPeerLimits& limits);

}  // namespace velmora::wsclient
