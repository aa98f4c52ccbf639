#include "commands/page/registry.h"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>

#include "commands/page/entries.h"

namespace velmora::page {

namespace {

constexpr Command task(std::string_view name, TaskEntry entry) { return {name, Mode::Task, entry, nullptr}; }
constexpr Command ordered(std::string_view name, TaskEntry entry) {
  return {name, Mode::Ordered, entry, nullptr};
}

constexpr Command kCommands[] = {
    task("fs_read_text", entry_fs_read_text),
    task("fs_write_text", entry_fs_write_text),
    task("fs_read_bytes", entry_fs_read_bytes),
    task("fs_write_bytes", entry_fs_write_bytes),
    task("fs_list", entry_fs_list),
    task("fs_stat", entry_fs_stat),
    task("fs_mkdir", entry_fs_mkdir),
    task("fs_remove", entry_fs_remove),
    task("fs_exists", entry_fs_exists),
    task("fs_home", entry_fs_home),
    task("shell_exec", entry_shell_exec),
    task("shell_which", entry_shell_which),
    task("pty_spawn", entry_pty_spawn),
    ordered("pty_write", entry_pty_write),
    ordered("pty_resize", entry_pty_resize),
    ordered("pty_kill", entry_pty_kill),
    task("pty_list", entry_pty_list),
    task("process_list", entry_process_list),
    task("process_kill", entry_process_kill),
    task("process_self", entry_process_self),
    task("runtime_get_status", entry_runtime_get_status),
    task("runtime_set_token", entry_runtime_set_token),
    task("runtime_clear_token", entry_runtime_clear_token),
    task("runtime_reconnect", entry_runtime_reconnect),
    {"runtime_has_token", Mode::AtOnce, nullptr, entry_runtime_has_token},
    task("runtime_login", entry_runtime_login),
};
static_assert(std::size(kCommands) == 26);

asio::awaitable<void> run_task(TaskEntry entry, host::Invocation invocation, host::AppHandle& app) {
  const Args args(invocation.name, invocation.args);
  host::Answer answer = co_await entry(args, app);
  invocation.responder.respond(std::move(answer));
}

}  // namespace

std::span<const Command> command_registry() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool handle_invoke(host::Invocation& invocation, host::AppHandle& app) {
  const Command* command = find_command(invocation.name);
  if (!command) return false;
  if (command->mode == Mode::AtOnce) {
    const Args args(invocation.name, invocation.args);
    invocation.responder.respond(command->at_once(args, app));
    return true;
  }
  if (command->mode == Mode::Ordered) {
    // Each starts in turn and runs up to its first wait (a write is queued by then), so that a
    // later one cannot overtake it on another worker.
    static const asio::any_io_executor strand = asio::make_strand(util::worker_executor());
    util::spawn_on(strand, run_task(command->task, std::move(invocation), app));
    return true;
  }
  util::spawn(run_task(command->task, std::move(invocation), app));
  return true;
}

std::string unknown_command_error(std::string_view name) { return fmt::format("Command {} not found", name); }

host::Answer unavailable(std::string_view name) {
  return std::unexpected(fmt::format("`{}` is not available yet", name));
}

}  // namespace velmora::page
