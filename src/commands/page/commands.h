#pragma once

// The page's commands, one row each: the name, how it runs, its keyed arguments in decoding
// order, and its body, which receives the decoded values (after the application handle, when it
// takes one) and answers the JSON text of its result or nothing (null). A new command is one row
// here and its body.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/fs/file_tools.h"
#include "commands/page/args.h"
#include "commands/page/bodies.h"
#include "commands/process/process_tools.h"

namespace velmora::page {

// Task commands run side by side on the worker pool. Ordered ones start one after the other in
// the order the page sent them: a terminal's keys, each its own write, must reach it as typed.
enum class Mode { Task, Ordered, AtOnce };

template <class List, class Body>
struct Row {
  std::string_view name;
  Mode mode;
  List args;
  Body body;
};
template <class List, class Body>
Row(std::string_view, Mode, List, Body) -> Row<List, Body>;

namespace rows {

using Text = Required<std::string>;
using Flag = Required<bool>;
using U16 = Required<std::uint16_t>;
using Pairs = Optional<std::vector<NamePair>>;
using None = std::tuple<>;

inline constexpr auto kCommands = std::tuple{
    Row{"fs_read_text", Mode::Task, std::tuple{Text{"path"}}, body::fs_read_text},
    Row{"fs_write_text", Mode::Task, std::tuple{Text{"path"}, Text{"content"}}, fs::fs_write_text},
    Row{"fs_read_bytes", Mode::Task, std::tuple{Text{"path"}}, body::fs_read_bytes},
    Row{"fs_write_bytes", Mode::Task, std::tuple{Text{"path"}, Required<std::vector<std::uint8_t>>{"data"}},
        fs::fs_write_bytes},
    Row{"fs_list", Mode::Task, std::tuple{Text{"path"}}, body::fs_list},
    Row{"fs_stat", Mode::Task, std::tuple{Text{"path"}}, body::fs_stat},
    Row{"fs_mkdir", Mode::Task, std::tuple{Text{"path"}, Flag{"recursive"}}, fs::fs_mkdir},
    Row{"fs_remove", Mode::Task, std::tuple{Text{"path"}, Flag{"recursive"}}, fs::fs_remove},
    Row{"fs_exists", Mode::Task, std::tuple{Text{"path"}}, body::fs_exists},
    Row{"fs_home", Mode::Task, None{}, body::fs_home},
    Row{"shell_exec", Mode::Task,
        std::tuple{Text{"cmd"}, Required<std::vector<std::string>>{"args"}, Optional<std::string>{"cwd"},
                   Pairs{"env"}, Optional<std::uint64_t>{"timeoutMs"}},
        body::shell_exec},
    Row{"shell_which", Mode::Task, std::tuple{Text{"name"}}, body::shell_which},
    Row{"pty_spawn", Mode::Task,
        std::tuple{Text{"id"}, Optional<std::string>{"shell"}, Optional<std::string>{"cwd"}, Pairs{"env"},
                   U16{"cols"}, U16{"rows"}},
        body::pty_spawn},
    Row{"pty_write", Mode::Ordered, std::tuple{Text{"id"}, Text{"data"}}, body::pty_write},
    Row{"pty_resize", Mode::Ordered, std::tuple{Text{"id"}, U16{"cols"}, U16{"rows"}}, body::pty_resize},
    Row{"pty_kill", Mode::Ordered, std::tuple{Text{"id"}}, body::pty_kill},
    Row{"pty_list", Mode::Task, None{}, body::pty_list},
    Row{"process_list", Mode::Task, None{}, body::process_list},
    Row{"process_kill", Mode::Task, std::tuple{Required<std::uint32_t>{"pid"}, Optional<bool>{"force"}},
        process::process_kill},
    Row{"process_self", Mode::Task, None{}, body::process_self},
    Row{"runtime_get_status", Mode::Task, None{}, body::runtime_get_status},
    Row{"runtime_set_token", Mode::Task, std::tuple{Text{"token"}}, body::runtime_set_token},
    Row{"runtime_clear_token", Mode::Task, None{}, body::runtime_clear_token},
    Row{"runtime_reconnect", Mode::Task, None{}, body::runtime_reconnect},
    Row{"runtime_has_token", Mode::AtOnce, None{}, body::runtime_has_token},
    Row{"runtime_login", Mode::Task, None{}, body::runtime_login},
};

}  // namespace rows

// Calls `visit(name, argument list)` for each command, in the order of the registry.
template <class Visit>
void for_each_command(Visit&& visit) {
  std::apply([&](const auto&... row) { (visit(row.name, row.args), ...); }, rows::kCommands);
}

}  // namespace velmora::page
