#pragma once

#include <string>

namespace velmora::platform {

// The system's text for an error code: "No such file or directory (os error 2)".
std::string os_error_text(int code);
// The same for the calling thread's errno.
std::string last_os_error_text();

}  // namespace velmora::platform
