#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"

namespace velmora::runtime {

inline constexpr std::string_view kTokenFileName = "runtime_token.txt";
// No token comes near this size: a larger file is not read further.
inline constexpr std::size_t kTokenFileLimit = 64 * 1024;

// The token file in the application's configuration directory; none when that directory cannot
// be resolved. Nothing is created here.
std::optional<std::filesystem::path> token_path(const host::AppHandle& app);

// The saved token, trimmed; none for a missing or unreadable file. A file larger than
// kTokenFileLimit, one that cannot be opened (its key is gone from the user's keyring, or it was
// altered), and one whose text is no UTF-8, empty when trimmed or holds control characters also
// give none, with one warning.
std::optional<std::string> load_token(const host::AppHandle& app);

// Stores the trimmed token in its protected form (platform::protect_token), creating the directory
// as needed. Errors: "cannot resolve config
// dir", "mkdir {dir}: {cause}", "write {file}: {cause}". An empty token is written as it is.
std::expected<void, std::string> save_token(const host::AppHandle& app, std::string_view token);

// Removes the token file; every failure (no file among them) is ignored.
void remove_token(const host::AppHandle& app);

}  // namespace velmora::runtime
