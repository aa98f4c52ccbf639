/*
 * Turns on TCP keepalive for a socket and sets its idle time, probe interval, probe count and
 * unacknowledged-data timeout from the limits, each option set separately and its result ignored.
 */
#include "wsclient/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmora::wsclient {

void watch_for_dead_peer(int fd, const DeadPeerLimits& limits) {
  const auto set = [fd](int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(limits.idle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(limits.interval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, limits.probes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limits.unacknowledged.count()));
}

}  // namespace velmora::wsclient
