#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Where the key that protects stored tokens is kept: the user's keyring, under a schema named
// `application` (the application identifier), in an item labelled `label`.
struct TokenKeyring {
  std::string_view application;
  std::string_view label;
};

// The form in which a token is stored for the current user: sealed (encrypted and authenticated)
// with a key that the user's keyring keeps, made and stored there on first use. Where no keyring
// can be reached, or it is locked and stays so, the token itself as plain text, with one warning
// that says so. The error is the system's text.
std::expected<std::string, std::string> protect_token(const TokenKeyring& keyring, std::string_view token);

// The token that `stored` holds: a sealed form opened with its key from the user's keyring; any
// other bytes are the plain form and come back as they are. None, with one warning, for a sealed
// form that cannot be opened: its key is gone or out of reach, or the form was altered.
std::optional<std::string> unprotect_token(const TokenKeyring& keyring, std::string_view stored);

// Creates `dir` and its missing parents, each new one open to its owner only; the error is the
// system's text.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// Replaces the file at `path` with one that holds `bytes` and is readable and writable by its owner
// only: a new file beside it, flushed to the disk, is renamed over it, so that the path holds the old
// content or the new one, never a part. A link at the path is replaced itself, never followed. The
// error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The first `max_bytes` bytes of the regular file at `path` (all of a shorter one); none for
// anything else (a link, a FIFO, a device, a directory) and for a file that cannot be read. Never
// waits for another program.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velmora::platform
