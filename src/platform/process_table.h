#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::platform {

enum class ProcessState {
  Idle,
  Run,
  Sleep,
  Stop,
  Zombie,
  Tracing,
  Dead,
  Wakekill,
  Waking,
  Parked,
  LockBlocked,
  UninterruptibleDiskSleep,
  Unknown,
};

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 when the system reports none
  std::string name;              // the system's bytes
  std::vector<std::string> cmd;  // empty when unknown
  ProcessState state = ProcessState::Unknown;
  std::uint32_t state_code = 0;  // the system's own code, for Unknown
  float cpu = 0;                 // percent of one processor between the last two refreshes
  std::uint64_t memory_bytes = 0;
  std::optional<std::string> user;  // the owner as text
  std::uint64_t started_at = 0;     // seconds since 1970
};

// A table of all processes: created with every detail, refreshed with times and memory only.
// A process that appears in a refresh gets only what a refresh gathers; one that ended is dropped.
class ProcessTable {
 public:
  static ProcessTable all();
  void refresh();
  const std::vector<ProcessRecord>& processes() const { return records_; }

 private:
  struct Sample {
    std::uint64_t cpu_ticks = 0;
    std::uint64_t start_ticks = 0;
  };
  std::vector<ProcessRecord> records_;
  std::unordered_map<std::uint32_t, Sample> samples_;
  std::uint64_t total_ticks_ = 0;
};

// The ids of the running processes.
std::vector<std::uint32_t> process_ids();
// Asks the process to end (force: ends it at once); false when the system refuses.
bool end_process(std::uint32_t pid, bool force);
std::uint32_t current_process_id();

}  // namespace velmora::platform
