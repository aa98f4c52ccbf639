#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands/page/args.h"
#include "host/app_handle.h"
#include "host/invocation.h"
#include "util/tasks.h"

namespace velmora::page {

// Task commands run side by side on the worker pool. Ordered ones start one after the other in
// the order the page sent them: a terminal's keys, each its own write, must reach it as typed.
enum class Mode { Task, Ordered, AtOnce };

using TaskEntry = asio::awaitable<host::Answer> (*)(const Args&, host::AppHandle&);
using AtOnceEntry = host::Answer (*)(const Args&, host::AppHandle&);

struct Command {
  std::string_view name;
  Mode mode;
  TaskEntry task = nullptr;
  AtOnceEntry at_once = nullptr;
};

// The 26 commands of the desktop side, in their fixed order.
std::span<const Command> command_registry();
const Command* find_command(std::string_view name);

// Takes one invocation from the page. True when the name is a command: the invocation is then
// consumed and answered, at once or by the command's task. False leaves it to the caller, which
// answers with unknown_command_error().
bool handle_invoke(host::Invocation& invocation, host::AppHandle& app);
std::string unknown_command_error(std::string_view name);

// Answers as the entries write them.
inline host::Answer null_answer() { return std::string("null"); }
host::Answer unavailable(std::string_view name);

}  // namespace velmora::page
