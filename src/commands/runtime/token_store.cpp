#include "commands/runtime/token_store.h"

#include <fmt/format.h>

#include <system_error>

#include "commands/runtime/white_space.h"
#include "platform/token_protection.h"
#include "util/utf8.h"

namespace velmora::runtime {

namespace {

std::string display(const std::filesystem::path& path) { return util::to_utf8_lossy(path.native()); }

}  // namespace

std::optional<std::filesystem::path> token_path(const host::AppHandle& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / kTokenFileName;
}

std::optional<std::string> load_token(const host::AppHandle& app) {
  const auto path = token_path(app);
  if (!path) return std::nullopt;
  std::optional<std::string> bytes;
  try {
    bytes = platform::read_regular_file(*path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  if (auto plain = platform::unprotect_token(*bytes)) bytes = std::move(plain);
  if (!util::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view token = trim_white_space(*bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::expected<void, std::string> save_token(const host::AppHandle& app, std::string_view token) {
  const auto path = token_path(app);
  if (!path) return std::unexpected(std::string("cannot resolve config dir"));
  const auto dir = path->parent_path();
  if (auto made = platform::create_private_directories(dir); !made)
    return std::unexpected(fmt::format("mkdir {}: {}", display(dir), made.error()));
  auto stored = platform::protect_token(trim_white_space(token));
  if (!stored) return std::unexpected(fmt::format("write {}: {}", display(*path), stored.error()));
  if (auto written = platform::write_private_file(*path, *stored); !written)
    return std::unexpected(fmt::format("write {}: {}", display(*path), written.error()));
  return {};
}

void remove_token(const host::AppHandle& app) {
  if (const auto path = token_path(app)) {
    std::error_code ignored;
    // Only a file: remove() would also take away an empty directory of that name.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(*path, ignored)))
      std::filesystem::remove(*path, ignored);
  }
}

}  // namespace velmora::runtime
