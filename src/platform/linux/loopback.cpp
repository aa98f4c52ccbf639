#include "platform/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/error.h"

namespace velmora::platform {

std::expected<OwnedFd, std::string> listen_loopback() {
  // Close-on-exec from the start, so that no program that another thread starts meanwhile keeps it.
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_os_error_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return std::unexpected(last_os_error_text());
  return fd;
}

std::expected<std::optional<OwnedFd>, std::string> accept_pending(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return OwnedFd(fd);
    switch (errno) {
      case EINTR:
        continue;
      // Nothing pending, or a connection that failed before it was taken: the listener is fine.
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        return std::optional<OwnedFd>();
      default:
        return std::unexpected(last_os_error_text());
    }
  }
}

}  // namespace velmora::platform
