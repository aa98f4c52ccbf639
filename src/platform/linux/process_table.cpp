/*
 * Reads the Linux /proc tree into a table of process records and works out each process's share of
 * processor time between two readings. ProcessTable::all takes a first snapshot: system totals
 * from /proc/stat, then each process's stat line, and for processes other than kernel threads its
 * command line and real uid. refresh reads everything again and compares it with whatever the
 * previous all or refresh left: per-process tick counts keyed by pid and checked by start time,
 * and the system tick total. Every /proc read goes through one thread-local buffer, so each parsed
 * view is used before the next read. process_ids and end_process list and signal processes
 * directly.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

namespace velmora::platform {

namespace {

// Lets unique_ptr close the /proc directory stream however for_each_pid leaves.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The whole of a small /proc file, empty when it cannot be read; valid until the next call on
// this thread (one buffer serves every read of a table).
std::string_view read_proc_file(const char* path) {
  thread_local std::string buffer;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t length = 0;
  for (;;) {
    // Keeps at least 1024 bytes of room before each read, doubling from 4096: after a first read
    // of 3500 bytes only 596 are free, so the buffer grows to 8192. It never shrinks, so later
    // reads on this thread reuse the space.
    if (buffer.size() - length < 1024) buffer.resize(std::max<std::size_t>(4096, buffer.size() * 2));
    const ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a failed read both stop here; whatever was read so far is returned.
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), length);
}

// Only names made wholly of decimal digits that fit 32 bits count, so entries such as self, the
// dot entries, or 12a are skipped.
std::optional<std::uint32_t> parse_pid(const char* name) {
  std::uint32_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || p != end || name == end) return std::nullopt;
  return pid;
}

// Lenient parse: the leading digits of s, or 0 when s starts with none or the value overflows T,
// since from_chars leaves v untouched on failure.
template <class T>
T number(std::string_view s) {
  T v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits at runs of blanks.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Maps the single state letter of a stat line; any letter not listed, including the '?' used for
// an empty field, gives Unknown.
ProcessState state_of(char c) {
  switch (c) {
    case 'R':
      return ProcessState::Run;
    case 'S':
      return ProcessState::Sleep;
    case 'D':
      return ProcessState::UninterruptibleDiskSleep;
    case 'Z':
      return ProcessState::Zombie;
    case 'T':
      return ProcessState::Stop;
    case 't':
      return ProcessState::Tracing;
    case 'X':
    case 'x':
      return ProcessState::Dead;
    case 'K':
      return ProcessState::Wakekill;
    case 'W':
      return ProcessState::Waking;
    case 'P':
      return ProcessState::Parked;
    case 'I':
      return ProcessState::Idle;
    default:
      return ProcessState::Unknown;
  }
}

// System-wide figures: total_ticks is the baseline refresh measures against, processors scales a
// share so that one fully busy processor reads as 100, and boot_time turns a start tick into a
// time.
struct System {
  std::uint64_t total_ticks = 0;  // all processors, idle included
  unsigned processors = 1;
  std::uint64_t boot_time = 0;
};

System read_system() {
  System sys;
  const std::string_view stat = read_proc_file("/proc/stat");
  unsigned cpus = 0;
  std::size_t pos = 0;
  while (pos < stat.size()) {
    std::size_t end = stat.find('\n', pos);
    if (end == std::string_view::npos) end = stat.size();
    const std::string_view line = stat.substr(pos, end - pos);
    // The aggregate "cpu " line is tested before the bare "cpu" prefix, so only per-processor
    // lines such as cpu0 are counted as processors.
    if (line.starts_with("cpu ")) {
      // user nice system idle iowait irq softirq steal; guest time is inside user and nice already
      const auto f = fields(line);
      // Fields 1 to 8 are summed, f[0] being the label: for "cpu 10 0 5 100 2 0 1 0 3 0" the total
      // is 118 and the two trailing guest figures are left out.
      for (std::size_t i = 1; i < f.size() && i <= 8; ++i) sys.total_ticks += number<std::uint64_t>(f[i]);
    } else if (line.starts_with("cpu")) {
      ++cpus;
    } else if (line.starts_with("btime ")) {
      sys.boot_time = number<std::uint64_t>(line.substr(6));
    }
    // Past the last line pos becomes size + 1, which ends the loop.
    pos = end + 1;
  }
  // With no per-processor lines, as when /proc/stat cannot be read, one processor is assumed so
  // the share is never scaled by zero.
  sys.processors = cpus > 0 ? cpus : 1;
  return sys;
}

// PF_KTHREAD among the flags: no command line, and it runs as root.
constexpr std::uint64_t kKernelThread = 0x00200000;

// One parsed stat line: the record handed out, plus the raw counters kept only for the next
// refresh.
struct StatLine {
  ProcessRecord record;
  bool kernel_thread = false;
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ..."; the name may itself hold blanks and ")".
std::optional<StatLine> read_stat(std::uint32_t pid, const System& sys) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const std::string_view text = read_proc_file(path);
  // The name runs from the first '(' to the last ')', so a name holding ')' still leaves the
  // numeric fields after the final one; an unreadable file gives empty text and no '(' at all.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto f = fields(text.substr(close + 1));
  // f[0] is field 3 (state); utime 14, stime 15, starttime 22, rss 24.
  if (f.size() < 22) return std::nullopt;
  // Read once per process; a failing sysconf gives -1, clamped to 1 so the division and product
  // below stay defined.
  static const long kTicks = std::max(1L, ::sysconf(_SC_CLK_TCK));
  static const long kPage = std::max(1L, ::sysconf(_SC_PAGESIZE));
  StatLine line;
  auto& r = line.record;
  r.pid = pid;
  r.name = text.substr(open + 1, close - open - 1);
  // Field k of the stat line is f[k - 3]: flags, field 9, is f[6]; ppid, field 4, is f[1]; and so
  // on.
  line.kernel_thread = (number<std::uint64_t>(f[6]) & kKernelThread) != 0;
  const char state = f[0].empty() ? '?' : f[0][0];
  r.state = state_of(state);
  r.state_code = static_cast<unsigned char>(state);
  r.parent_pid = number<std::uint32_t>(f[1]);
  line.cpu_ticks = number<std::uint64_t>(f[11]) + number<std::uint64_t>(f[12]);
  line.start_ticks = number<std::uint64_t>(f[19]);
  // rss is signed in the file; zero or below gives 0 bytes, else pages times page size, so 250
  // pages of 4096 bytes give 1024000.
  const auto rss_pages = number<std::int64_t>(f[21]);
  r.memory_bytes =
      rss_pages > 0 ? static_cast<std::uint64_t>(rss_pages) * static_cast<std::uint64_t>(kPage) : 0;
  // Start in seconds since the epoch, truncated: boot time 1000 and start tick 12345 at 100 ticks
  // per second give 1000 + 123 = 1123.
  r.started_at = sys.boot_time + line.start_ticks / static_cast<std::uint64_t>(kTicks);
  return line;
}

std::vector<std::string> read_cmdline(std::uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  std::string_view text = read_proc_file(path);
  std::vector<std::string> args;
  if (text.empty()) return args;
  // Each argument ends in a NUL, so one final NUL is dropped before splitting: "ls", NUL, "-l",
  // NUL gives ls and -l, and an empty file gives no arguments.
  if (text.back() == '\0') text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    args.emplace_back(
        text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

// The real uid from "Uid:\t<real>\t<effective>...".
std::optional<std::string> read_owner(std::uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  const std::string_view text = read_proc_file(path);
  // Searching with the leading newline anchors the match at a line start; the fields cover only
  // the rest of that line, or the rest of the text when it is the last line, because substr clamps
  // the overlong count.
  const std::size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  const auto f = fields(text.substr(at + 5, text.find('\n', at + 1) - at - 5));
  if (f.empty()) return std::nullopt;
  // Anything but digits in the first field is refused, so the result is a plain decimal uid.
  for (const char c : f[0])
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(f[0]);
}

template <class F>
void for_each_pid(F f) {
  // A listed process may exit before its files are read; every caller skips a pid whose stat
  // cannot be parsed.
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get()))
    if (auto pid = parse_pid(entry->d_name)) f(*pid);
}

}  // namespace

// Kernel threads are given uid "0" instead of a read, as their flag marks them as root with no
// command line; cpu keeps the record's default, since a share needs two readings.
ProcessTable ProcessTable::all() {
  ProcessTable table;
  const System sys = read_system();
  table.total_ticks_ = sys.total_ticks;
  for_each_pid([&](std::uint32_t pid) {
    auto line = read_stat(pid, sys);
    if (!line) return;
    if (line->kernel_thread) {
      line->record.user = "0";
    } else {
      line->record.cmd = read_cmdline(pid);
      line->record.user = read_owner(pid);
    }
    // This sample is what the first refresh measures each process against.
    table.samples_[pid] = {line->cpu_ticks, line->start_ticks};
    table.records_.push_back(std::move(line->record));
  });
  return table;
}

void ProcessTable::refresh() {
  const System sys = read_system();
  // Ticks elapsed on all processors since the last reading; zero if the counter did not advance,
  // which leaves every cpu at its default.
  const std::uint64_t total_delta = sys.total_ticks > total_ticks_ ? sys.total_ticks - total_ticks_ : 0;
  // Maps each pid to its index in the previous records, so a surviving process keeps its command
  // line and owner without another read.
  std::unordered_map<std::uint32_t, std::size_t> known;
  known.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) known.emplace(records_[i].pid, i);

  std::vector<ProcessRecord> records;
  std::unordered_map<std::uint32_t, Sample> samples;
  // Processes that ended drop out because new containers are built instead of editing the old
  // ones; the extra 16 is headroom for new processes.
  records.reserve(records_.size() + 16);
  samples.reserve(records_.size() + 16);
  for_each_pid([&](std::uint32_t pid) {
    auto line = read_stat(pid, sys);
    if (!line) return;
    ProcessRecord& r = line->record;
    const auto before = samples_.find(pid);
    // The same id with another start time is a new process.
    const bool same = before != samples_.end() && before->second.start_ticks == line->start_ticks;
    if (same) {
      const auto k = known.find(pid);
      if (k != known.end()) {
        // records_ is replaced once the scan ends, so its old entries may be moved from here.
        r.cmd = std::move(records_[k->second].cmd);
        r.user = std::move(records_[k->second].user);
      }
      // Share of all processor time times the processor count: with 4 processors, 400 elapsed
      // ticks and 50 used, cpu is 50 / 400 * 100 * 4 = 50. A counter that went backwards counts as
      // 0 used.
      const std::uint64_t used =
          line->cpu_ticks > before->second.cpu_ticks ? line->cpu_ticks - before->second.cpu_ticks : 0;
      if (total_delta > 0)
        r.cpu = static_cast<float>(100.0 * static_cast<double>(used) / static_cast<double>(total_delta) *
                                   static_cast<double>(sys.processors));
    }
    samples[pid] = {line->cpu_ticks, line->start_ticks};
    records.push_back(std::move(r));
  });
  records_ = std::move(records);
  samples_ = std::move(samples);
  total_ticks_ = sys.total_ticks;
}

// A bare listing of numeric /proc entries; no process files are read.
std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> ids;
  for_each_pid([&](std::uint32_t pid) { ids.push_back(pid); });
  return ids;
}

// Pid 0 is refused too, since kill with 0 signals the caller's whole process group. Forced sends
// SIGKILL, else SIGTERM; true only when the signal was sent.
bool end_process(std::uint32_t pid, bool force) {
  // Ids that do not fit a pid_t would address process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velmora::platform
