#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The form in which a token is stored for the current user; the error is the system's text.
std::expected<std::string, std::string> protect_token(std::string_view token);

// The token inside a stored protected form; none when `stored` is not one (it is then the token
// as plain text).
std::optional<std::string> unprotect_token(std::string_view stored);

// Creates `dir` and its missing parents, each new one open to its owner only; the error is the
// system's text.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// Writes `bytes` to `path` (created or truncated), which is then readable and writable by its
// owner only; the error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace velmora::platform
