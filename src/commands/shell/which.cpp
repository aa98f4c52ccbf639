/*
 * Finds an executable by name along the PATH environment variable, giving up when PATH is unset or
 * is not valid UTF-8.
 */
#include "commands/shell/which.h"

#include <cstdlib>

#include "platform/child_process.h"
#include "util/utf8.h"

namespace velmora::shell {

std::optional<std::string> shell_which(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || !util::is_valid_utf8(path)) return std::nullopt;
  return platform::find_executable(name, path);
}

}  // namespace velmora::shell
