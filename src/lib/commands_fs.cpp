/*
 * Provides entry points for the file-system commands. Each entry except fs_home first decodes its
 * arguments from Args. A missing or mistyped field makes the decode error the answer. A call that
 * decodes is answered with unavailable and the command's name. The AppHandle is taken but never
 * used.
 */
#include <fmt/format.h>

#include "lib/command_entries.h"

namespace velmora::registry {

host::asio::awaitable<host::Answer> entry_fs_read_text(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"path"});
  // The decode error is moved into the answer unchanged.
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_read_text");
}

host::asio::awaitable<host::Answer> entry_fs_write_text(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"path"}, Required<std::string>{"content"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_write_text");
}

host::asio::awaitable<host::Answer> entry_fs_read_bytes(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"path"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_read_bytes");
}

host::asio::awaitable<host::Answer> entry_fs_write_bytes(const Args& args, host::AppHandle&) {
  // data is decoded as a vector of bytes, unlike the string content of fs_write_text.
  auto decoded = decode(args, Required<std::string>{"path"}, Required<std::vector<std::uint8_t>>{"data"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_write_bytes");
}

host::asio::awaitable<host::Answer> entry_fs_list(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"path"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_list");
}

host::asio::awaitable<host::Answer> entry_fs_stat(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"path"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_stat");
}

host::asio::awaitable<host::Answer> entry_fs_mkdir(const Args& args, host::AppHandle&) {
  // recursive is Required, so leaving it out fails decoding instead of defaulting.
  auto decoded = decode(args, Required<std::string>{"path"}, Required<bool>{"recursive"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_mkdir");
}

host::asio::awaitable<host::Answer> entry_fs_remove(const Args& args, host::AppHandle&) {
  // As with mkdir, recursive must be present.
  auto decoded = decode(args, Required<std::string>{"path"}, Required<bool>{"recursive"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_remove");
}

host::asio::awaitable<host::Answer> entry_fs_exists(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"path"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("fs_exists");
}

// Decodes nothing, so any arguments are accepted.
host::asio::awaitable<host::Answer> entry_fs_home(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("fs_home");
}

}  // namespace velmora::registry
