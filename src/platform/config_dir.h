#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The application's own folders, each the user's base folder joined with `identifier`; none
// when the environment names no usable base folder.
// Configuration: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);
// Data: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
// Cache: $XDG_CACHE_HOME when set and absolute, else $HOME/.cache.
std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier);

// Keeps `dir` open to its owner only: creates it (and missing parents) so, and takes the group's
// and others' access off an existing one of the user's own. The error is the system's text.
std::expected<void, std::string> keep_private_directory(const std::filesystem::path& dir);

}  // namespace velmora::platform
