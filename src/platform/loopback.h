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

}  // namespace velmora::platform
