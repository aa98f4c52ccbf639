/*
 * Lists, ends and describes operating-system processes through the platform process table.
 * process_list refreshes one table twice with a pause between, builds the list from the second
 * refresh with process_info_from, and orders it with sort_processes. process_kill first checks the
 * pid against the current process ids and then asks the platform to end it.
 */
#include "commands/process/process_tools.h"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/process_table.h"
#include "util/utf8.h"

namespace velmora::process {

namespace {

std::string status_name(platform::ProcessState state, std::uint32_t code) {
  using S = platform::ProcessState;
  switch (state) {
    case S::Idle:
      return "Idle";
    case S::Run:
      return "Run";
    case S::Sleep:
      return "Sleep";
    case S::Stop:
      return "Stop";
    case S::Zombie:
      return "Zombie";
    case S::Tracing:
      return "Tracing";
    case S::Dead:
      return "Dead";
    case S::Wakekill:
      return "Wakekill";
    case S::Waking:
      return "Waking";
    case S::Parked:
      return "Parked";
    case S::LockBlocked:
      return "LockBlocked";
    case S::UninterruptibleDiskSleep:
      return "UninterruptibleDiskSleep";
    case S::Unknown:
      break;
  }
  // Only S::Unknown leaves the switch, and it keeps the raw code: code 88 gives "Unknown(88)".
  return fmt::format("Unknown({})", code);
}

std::string name_of(const platform::ProcessRecord& r) {
  if (!r.name.empty()) return util::to_utf8_lossy(r.name);
  // A record without a name gets a fixed label for pids 0 and 4; any other pid gets a built label,
  // e.g. "<no name> Process 812".
  if (r.pid == 0) return "Idle";
  if (r.pid == 4) return "System";
  return fmt::format("<no name> Process {}", r.pid);
}

}  // namespace

asio::awaitable<std::vector<ProcessInfo>> process_list() {
  // Reading the process table blocks on /proc; the task's own thread may be serving others.
  auto table = platform::ProcessTable::all();
  // Both refreshes use this one lambda; it captures the table by reference, and the table lives in
  // this coroutine frame across both awaits.
  auto refresh = [&table] { table.refresh(); };
  co_await util::run_blocking_or_here(refresh, util::BlockingKind::may_block_long);
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(CPU_SAMPLE_DELAY_MS));
  boost::system::error_code ec;
  // A wait error lands in ec and is not checked, so a cancelled pause goes straight on to the
  // second refresh.
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await util::run_blocking_or_here(refresh, util::BlockingKind::may_block_long);
  std::vector<ProcessInfo> list;
  list.reserve(table.processes().size());
  for (const auto& r : table.processes()) list.push_back(process_info_from(r));
  sort_processes(list);
  co_return list;
}

std::expected<void, std::string> process_kill(std::uint32_t pid, std::optional<bool> force) {
  const auto ids = platform::process_ids();
  // The pid must be among the ids listed right now, or the kill is not attempted.
  if (std::find(ids.begin(), ids.end(), pid) == ids.end())
    return std::unexpected(fmt::format("pid {} not found", pid));
  if (!platform::end_process(pid, force.value_or(false)))
    return std::unexpected(fmt::format("kill returned false for pid {}", pid));
  return {};
}

std::uint32_t process_self() { return platform::current_process_id(); }

ProcessInfo process_info_from(const platform::ProcessRecord& r) {
  ProcessInfo info;
  info.pid = r.pid;
  // A parent pid of 0 leaves parent_pid empty rather than set to 0.
  if (r.parent_pid != 0) info.parent_pid = r.parent_pid;
  info.name = name_of(r);
  info.cmd.reserve(r.cmd.size());
  for (const auto& a : r.cmd) info.cmd.push_back(util::to_utf8_lossy(a));
  info.status = status_name(r.state, r.state_code);
  info.cpu = r.cpu;
  // Converts bytes to kibibytes by a shift, which rounds down: 5000 bytes give 4.
  info.mem_kb = r.memory_bytes >> 10;
  info.user = r.user;
  info.started_at = r.started_at;
  return info;
}

void sort_processes(std::vector<ProcessInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) { return a.cpu > b.cpu; });
}

}  // namespace velmora::process
