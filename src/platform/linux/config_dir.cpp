/*
 * Finds the application's configuration, data and cache folders from the XDG variables, falling
 * back to fixed folders under HOME, and keeps a folder open to its owner only. A variable counts
 * only when it is set, non-empty and absolute.
 */
#include "platform/config_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error.h"
#include "platform/token_protection.h"

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> absolute_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> app_dir(const char* xdg_var, const char* home_relative,
                                             std::string_view identifier) {
  auto base = absolute_var(xdg_var);
  if (!base) {
    auto home = absolute_var("HOME");
    if (!home) return std::nullopt;
    // For example, with XDG_CONFIG_HOME unset, HOME "/home/u" and identifier "app", the result is
    // "/home/u/.config/app".
    base = *home / home_relative;
  }
  return *base / identifier;
}

}  // namespace

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
  return app_dir("XDG_CONFIG_HOME", ".config", identifier);
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  return app_dir("XDG_DATA_HOME", ".local/share", identifier);
}

std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier) {
  return app_dir("XDG_CACHE_HOME", ".cache", identifier);
}

std::expected<void, std::string> keep_private_directory(const std::filesystem::path& dir) {
  if (auto made = create_private_directories(dir); !made) return made;
  // The mode is read and changed through one open descriptor, so both steps act on the same
  // directory even if the path is replaced in between.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  struct stat st {};
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  // Changed only when group or others hold any bit: 0755 becomes 0700, while 0700 is left as it
  // is.
  if (error == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) error = errno;
  ::close(fd);
  // The descriptor is closed before the first failing errno, from fstat or fchmod, is reported.
  if (error != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace velmora::platform
