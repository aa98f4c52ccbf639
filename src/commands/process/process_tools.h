#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/tasks.h"

namespace velmora::platform {
struct ProcessRecord;
}

namespace velmora::process {

inline constexpr int CPU_SAMPLE_DELAY_MS = 150;

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  std::vector<std::string> cmd;
  std::string status;
  float cpu = 0;
  std::uint64_t mem_kb = 0;
  std::optional<std::string> user;
  std::uint64_t started_at = 0;
};

// The fields of ProcessInfo in their order, for both writers (util/record.h); the service's writer
// widens `cpu` to 64 bits, and both write a `cpu` that is not finite as null.
template <class Field>
void visit_fields(const ProcessInfo& p, Field&& field) {
  field("pid", p.pid);
  field("parent_pid", p.parent_pid);
  field("name", p.name);
  field("cmd", p.cmd);
  field("status", p.status);
  field("cpu", p.cpu);
  field("mem_kb", p.mem_kb);
  field("user", p.user);
  field("started_at", p.started_at);
}

// Every process, the busiest first: the table is read twice on the blocking pool, with a pause of
// CPU_SAMPLE_DELAY_MS between the two samples. Never fails.
asio::awaitable<std::vector<ProcessInfo>> process_list();
// Asks the process to end (SIGTERM), or ends it (`force` true: SIGKILL). Blocks the calling
// thread. Errors: "pid {} not found", "kill returned false for pid {}".
std::expected<void, std::string> process_kill(std::uint32_t pid, std::optional<bool> force);
std::uint32_t process_self();

ProcessInfo process_info_from(const platform::ProcessRecord& record);
// Stable: higher `cpu` first, equal ones keep their order.
void sort_processes(std::vector<ProcessInfo>& list);

}  // namespace velmora::process
