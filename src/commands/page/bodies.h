#pragma once

// The bodies of the page's commands that are more than a tool called as it is: each takes its
// decoded arguments (after the application handle, when it needs one) and answers the JSON text
// of its result, or nothing (null). commands.h names the body of every command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/page/args.h"
#include "host/app_handle.h"
#include "host/invocation.h"
#include "util/asio.h"

namespace velmora::page::body {

using Done = std::expected<void, std::string>;

asio::awaitable<host::Answer> fs_read_text(std::string path);
asio::awaitable<host::Answer> fs_read_bytes(std::string path);
asio::awaitable<host::Answer> fs_list(std::string path);
asio::awaitable<host::Answer> fs_stat(std::string path);
asio::awaitable<host::Answer> fs_exists(std::string path);
host::Answer fs_home();
asio::awaitable<host::Answer> shell_exec(std::string cmd, std::vector<std::string> args,
                                         std::optional<std::string> cwd,
                                         std::optional<std::vector<NamePair>> env,
                                         std::optional<std::uint64_t> timeout_ms);
host::Answer shell_which(std::string name);
Done pty_spawn(host::AppHandle& app, std::string id, std::optional<std::string> shell,
               std::optional<std::string> cwd, std::optional<std::vector<NamePair>> env, std::uint16_t cols,
               std::uint16_t rows);
asio::awaitable<Done> pty_write(host::AppHandle& app, std::string id, std::string data);
Done pty_resize(host::AppHandle& app, std::string id, std::uint16_t cols, std::uint16_t rows);
Done pty_kill(host::AppHandle& app, std::string id);
host::Answer pty_list(host::AppHandle& app);
asio::awaitable<host::Answer> process_list();
host::Answer process_self();
asio::awaitable<host::Answer> runtime_get_status(host::AppHandle& app);
asio::awaitable<Done> runtime_set_token(host::AppHandle& app, std::string token);
asio::awaitable<void> runtime_clear_token(host::AppHandle& app);
asio::awaitable<void> runtime_reconnect(host::AppHandle& app);
host::Answer runtime_has_token(host::AppHandle& app);
asio::awaitable<Done> runtime_login(host::AppHandle& app);

}  // namespace velmora::page::body
