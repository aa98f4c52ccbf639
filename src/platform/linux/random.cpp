/*
 * Fills a caller's buffer with random bytes from the kernel, asking again until every byte is
 * written.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/error.h"

namespace velmora::platform {

std::expected<void, std::string> fill_random(std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    // A short read leaves the rest still to fill.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmora::platform
