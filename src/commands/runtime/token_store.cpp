#include "commands/runtime/token_store.h"

#include <fmt/format.h>

#include <system_error>

#include "commands/runtime/white_space.h"
#include "context/app_context.h"
#include "platform/token_protection.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velmora::runtime {

namespace {

constexpr platform::TokenKeyring kKeyring{context::kAppIdentifier, context::kProductName};

std::string display(const std::filesystem::path& path) { return util::to_utf8_lossy(path.native()); }

// C0 and C1 controls and DEL: no token holds them, and a terminal or a log would act on them.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
  }
  return false;
}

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
    // One byte more than the limit tells a file that is larger.
    bytes = platform::read_regular_file(*path, kTokenFileLimit + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  if (bytes->size() > kTokenFileLimit) {
    log::warn(log::kProgramTarget, "the token file {} is larger than {} KiB: it holds no token",
              display(*path), kTokenFileLimit / 1024);
    return std::nullopt;
  }
  const auto text = platform::unprotect_token(kKeyring, *bytes);
  if (!text) return std::nullopt;
  const std::string_view token = util::is_valid_utf8(*text) ? trim_white_space(*text) : std::string_view();
  if (token.empty() || holds_control(token)) {
    log::warn(log::kProgramTarget, "the token file {} holds no usable token", display(*path));
    return std::nullopt;
  }
  return std::string(token);
}

std::expected<void, std::string> save_token(const host::AppHandle& app, std::string_view token) {
  const auto path = token_path(app);
  if (!path) return std::unexpected(std::string("cannot resolve config dir"));
  const auto dir = path->parent_path();
  if (auto made = platform::create_private_directories(dir); !made)
    return std::unexpected(fmt::format("mkdir {}: {}", display(dir), made.error()));
  auto stored = platform::protect_token(kKeyring, trim_white_space(token));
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
