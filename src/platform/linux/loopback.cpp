#include "platform/loopback.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::expected<bool, std::string> peer_is_same_user(int connection) {
  sockaddr_in local{}, peer{};
  socklen_t length = sizeof local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(last_os_error_text());
  length = sizeof peer;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return std::unexpected(last_os_error_text());
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return false;

  OwnedFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::unexpected(last_os_error_text());
  // The kernel answers while the request is sent; the limit only guards against one that never does.
  const timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's own socket: its address is the source, ours the destination.
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = peer.sin_port;
  id.idiag_dport = local.sin_port;
  id.idiag_src[0] = peer.sin_addr.s_addr;
  id.idiag_dst[0] = local.sin_addr.s_addr;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(last_os_error_text());

  alignas(nlmsghdr) char answer[8192];
  ssize_t received;
  do {
    received = ::recv(diag.get(), answer, sizeof answer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::unexpected(last_os_error_text());
  auto left = static_cast<unsigned>(received);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (error == ENOENT) return false;  // the peer has let go of its socket
      return std::unexpected(os_error_text(error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Exactly that socket, still held by a program: a listener on the peer's port, or a closed
    // socket that the kernel keeps for a while (it names no owner), never counts.
    const bool same_socket = found->idiag_family == AF_INET && found->id.idiag_sport == id.idiag_sport &&
                             found->id.idiag_dport == id.idiag_dport &&
                             found->id.idiag_src[0] == id.idiag_src[0] &&
                             found->id.idiag_dst[0] == id.idiag_dst[0];
    if (!same_socket || found->idiag_state == TCP_LISTEN || found->idiag_inode == 0) return false;
    return found->idiag_uid == ::geteuid();
  }
  return std::unexpected(std::string("the kernel's socket diagnostics gave no answer"));
}

}  // namespace velmora::platform
