/*
 * Declares one entry per page command, each taking the call's Args and the application handle and
 * answering JSON text or an error. The fs and process entries decode their keys through the
 * matching arg_lists tuple, return a decode failure unchanged, and otherwise pass the values to
 * the command's tool.
 */
#pragma once

// Entries of the command registry: each decodes its arguments and calls its body.

#include "commands/page/registry.h"

namespace velmora::page {

// All awaitable entries share this signature, including those whose bodies never use the handle.
asio::awaitable<host::Answer> entry_fs_read_text(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_write_text(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_read_bytes(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_write_bytes(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_list(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_stat(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_mkdir(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_remove(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_exists(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_fs_home(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_shell_exec(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_shell_which(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_pty_spawn(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_pty_write(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_pty_resize(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_pty_kill(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_pty_list(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_process_list(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_process_kill(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_process_self(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_runtime_get_status(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_runtime_set_token(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_runtime_clear_token(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_runtime_reconnect(const Args& args, host::AppHandle& app);
// The only entry that is not a coroutine: it answers directly, without being awaited.
host::Answer entry_runtime_has_token(const Args& args, host::AppHandle& app);
asio::awaitable<host::Answer> entry_runtime_login(const Args& args, host::AppHandle& app);

}  // namespace velmora::page
