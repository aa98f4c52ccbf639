#include "platform/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace velmora::platform
