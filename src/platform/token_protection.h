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

// Replaces the file at `path` with one that holds `bytes` and is readable and writable by its owner
// only: a new file beside it, flushed to the disk, is renamed over it, so that the path holds the old
// content or the new one, never a part. A link at the path is replaced itself, never followed. The
// error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The content of the regular file at `path`; none for anything else (a link, a FIFO, a device, a
// directory) and for a file that cannot be read. Never waits for another program.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace velmora::platform
