#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands/page/args.h"
#include "commands/page/commands.h"
#include "host/app_handle.h"
#include "host/invocation.h"
#include "util/asio.h"

namespace velmora::page {

using TaskEntry = asio::awaitable<host::Answer> (*)(const Args&, host::AppHandle&);
using AtOnceEntry = host::Answer (*)(const Args&, host::AppHandle&);

// A row of commands.h as the dispatch sees it: its entry decodes the arguments, calls the body and
// answers the body's result, or null when it has none.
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
// consumed and answered, at once or by the command's task. False leaves it to the host, which
// answers host::command_not_found.
bool handle_invoke(host::Invocation& invocation, host::AppHandle& app);

}  // namespace velmora::page
