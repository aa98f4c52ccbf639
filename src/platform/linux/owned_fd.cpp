/*
 * Closes any descriptor held, then takes over the other's, leaving the other empty at -1.
 */
#include "platform/owned_fd.h"

#include <unistd.h>

namespace velmora::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velmora::platform
