#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/owned_fd.h"

// A TCP listener on the loopback interface whose descriptors no started program inherits.
namespace velmora::platform {

// Listens on 127.0.0.1 at a port the system chooses; the descriptor is close-on-exec and
// non-blocking. The error is the system's text.
std::expected<OwnedFd, std::string> listen_loopback();

// Takes the next pending connection off `listener`, close-on-exec and non-blocking; none when
// nothing is pending or the connection went away before it was taken. The error is the system's
// text of a failure of the listener itself.
std::expected<std::optional<OwnedFd>, std::string> accept_pending(int listener);

// Whether the socket at the other end of `connection`, a TCP connection on this machine, belongs to
// the same user as this process: the kernel's socket diagnostics name the owner of the socket with
// that address pair. False as well when no program holds that socket any more. The error is the
// system's text.
std::expected<bool, std::string> peer_is_same_user(int connection);

}  // namespace velmora::platform
