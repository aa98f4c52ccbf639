#include "platform/config_dir.h"

#include <cstdlib>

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

}  // namespace velmora::platform
