#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <memory>

#include "util/thread_start.h"

extern char** environ;

namespace velmora::platform {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool names_entry(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& s : texts) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return Exited{info.si_status};
  return Signalled{info.si_status};
}

// Everything the child needs, made before it exists; the child only reads it.
struct ChildPlan {
  const char* const* candidates;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay where we are
  Stdio stdio;
  int report;  // close-on-exec pipe that carries the errno of a failed start
  int max_fd;  // for closing descriptors where close_range is missing
};

// ---- The child's side ----------------------------------------------------------------------
// From clone to exec the child shares this process's memory, including the state of threads that
// may hold locks, and runs on a stack of its own. Only async-signal-safe calls below this line:
// no allocation, no lock, no C++ library call; the plan is read, the report pipe written.

void close_from(int first, int last, int max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
  for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

int child_main(void* arg) {
  const auto& plan = *static_cast<const ChildPlan*>(arg);
  // All zero is SIG_DFL with no flags and an empty mask in every layout of the kernel's record.
  // The raw calls also reach the signals the C library keeps for itself, which a parent started
  // through posix_spawn may have left ignored; ignored signals would stay so across exec.
  alignas(8) static constexpr unsigned char kZero[64] = {};
  constexpr long kSetSize = (NSIG - 1) / 8;
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, kZero, nullptr, kSetSize);

  int error = 0;
  const Stdio& io = plan.stdio;
  if (io.terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(io.terminal, TIOCSCTTY, 0) < 0) error = errno;
    for (int fd = 0; fd <= 2 && error == 0; ++fd)
      if (::dup2(io.terminal, fd) < 0) error = errno;
  } else {
    const int sources[3] = {io.in, io.out, io.err};
    for (int fd = 0; fd <= 2 && error == 0; ++fd)
      if (sources[fd] >= 0 && ::dup2(sources[fd], fd) < 0) error = errno;
  }
  if (error == 0) {
    // Descriptors that other parts of the program opened without close-on-exec stay ours.
    close_from(3, plan.report - 1, plan.max_fd);
    close_from(plan.report + 1, INT_MAX, plan.max_fd);
    if (plan.cwd && ::chdir(plan.cwd) != 0) error = errno;
  }
  if (error == 0) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, kZero, nullptr, kSetSize);
    // A candidate that is missing or denied leads on to the next; any other failure ends the
    // search. The cause is the last one's, EACCES when any was denied.
    bool denied = false;
    error = ENOENT;
    for (const char* const* candidate = plan.candidates; *candidate; ++candidate) {
      ::execve(*candidate, plan.argv, plan.envp);
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT) {
        denied = false;
        break;
      }
    }
    if (denied) error = EACCES;
  }
  while (::write(plan.report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// ---- End of the child's side ---------------------------------------------------------------

}  // namespace

Environment Environment::current() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.entries_.emplace_back(*e);
  env.index_.reserve(env.entries_.size());
  for (std::size_t i = 0; i < env.entries_.size(); ++i) {
    const std::string& entry = env.entries_[i];
    if (const auto eq = entry.find('='); eq != std::string::npos) env.index_.emplace(entry.substr(0, eq), i);
  }
  return env;
}

std::optional<std::size_t> Environment::find(std::string_view name) const {
  if (name.find('=') != std::string_view::npos) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (names_entry(entries_[i], name)) return i;
    return std::nullopt;
  }
  const auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + value.size() + 1);
  entry.append(name).append("=").append(value);
  if (const auto at = find(name)) {
    entries_[*at] = std::move(entry);
    return;
  }
  entries_.push_back(std::move(entry));
  index_.emplace(std::string(name.substr(0, name.find('='))), entries_.size() - 1);
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  const auto at = find(name);
  if (!at) return std::nullopt;
  return std::string_view(entries_[*at]).substr(name.size() + 1);
}

bool holds_nul(const Launch& launch) {
  if (launch.cwd && has_nul(*launch.cwd)) return true;
  for (const auto& a : launch.argv)
    if (has_nul(a)) return true;
  for (const auto& e : launch.env.entries())
    if (has_nul(e)) return true;
  return false;
}

std::vector<std::string> search_path_candidates(std::string_view program,
                                                std::optional<std::string_view> search_path) {
  if (program.find('/') != std::string_view::npos) return {std::string(program)};
  const std::string_view search = search_path ? *search_path : std::string_view("/bin:/usr/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    const std::string_view dir = search.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate;
    if (!dir.empty()) {
      candidate.append(dir);
      if (dir.back() != '/') candidate += '/';
    }
    candidate.append(program);
    out.push_back(std::move(candidate));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::expected<OwnedFd, int> move_above_standard(OwnedFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return OwnedFd(moved);
}

std::expected<Spawned, int> spawn(const Launch& launch, const std::vector<std::string>& candidates,
                                  const Stdio& stdio) {
  std::vector<const char*> paths;
  paths.reserve(candidates.size() + 1);
  for (const auto& c : candidates) paths.push_back(c.c_str());
  paths.push_back(nullptr);
  const std::vector<char*> argv = pointers(launch.argv);
  const std::vector<char*> envp = pointers(launch.env.entries());

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return std::unexpected(errno);
  OwnedFd report_read(ends[0]);
  auto report_write = move_above_standard(OwnedFd(ends[1]));
  if (!report_write) return std::unexpected(report_write.error());

  rlimit limit{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(INT_MAX)
                         ? static_cast<int>(limit.rlim_cur)
                         : 65536;
  const ChildPlan plan{
      paths.data(), argv.data(),         envp.data(), launch.cwd ? launch.cwd->c_str() : nullptr,
      stdio,        report_write->get(), max_fd};

  // The child runs on a stack of its own while this thread waits for its exec (as vfork does);
  // every signal stays blocked until the child has reset their dispositions.
  constexpr std::size_t kStack = 64 * 1024;
  const auto stack = std::make_unique_for_overwrite<std::max_align_t[]>(kStack / sizeof(std::max_align_t));
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes a child that shares this process's memory for a forked copy and resets
  // its own records of this process's threads in that shared memory; under it the child is one.
  const pid_t pid = ::fork();
  if (pid == 0) child_main(const_cast<ChildPlan*>(&plan));
#else
  const pid_t pid = ::clone(child_main, reinterpret_cast<char*>(stack.get()) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
#endif
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  report_write->reset();
  if (pid < 0) return std::unexpected(clone_error);

  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    (void)reap(pid);
    return std::unexpected(child_error);
  }
  // Without a process descriptor (an old kernel, no descriptor left) the caller waits another way.
  return Spawned{pid, OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

std::expected<ExitStatus, int> reap(int pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(errno);
  return status_of(info);
}

std::expected<std::optional<ExitStatus>, int> peek_if_ended(int pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(errno);
  std::optional<ExitStatus> ended;
  if (info.si_pid != 0) ended = status_of(info);
  return ended;
}

std::expected<void, std::string> reap_in_background(
    int pid, std::move_only_function<void(std::expected<ExitStatus, int>)> ended) {
  return util::start_thread([pid, ended = std::move(ended)]() mutable {
    auto status = reap(pid);
    if (ended) ended(std::move(status));
  });
}

}  // namespace velmora::platform
