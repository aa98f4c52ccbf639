#include "commands/fs/paths.h"

#include <cstdlib>

#include "platform/file_system.h"
#include "util/utf8.h"

namespace velmora::fs {

std::optional<std::string> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::string expand_tilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  auto home = home_dir();
  if (!home) return std::string(path);
  std::string_view rest = path.substr(1);
  // Each strip runs once, in this order: "~/\docs" keeps its backslash.
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return platform::join_path(*home, rest);
}

std::string path_error(std::string_view path, std::string_view cause) {
  std::string out = util::to_utf8_lossy(path);
  out += ": ";
  out += cause;
  return out;
}

}  // namespace velmora::fs
