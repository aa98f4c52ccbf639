#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/error.h"

extern char** environ;

namespace velmora::platform {

namespace {

std::unexpected<std::string> os_failure(int code) { return std::unexpected(os_error_text(code)); }

// Moves `fd` above the standard descriptors, so that making those in the child cannot clobber it.
std::expected<OwnedFd, int> above_std(OwnedFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return OwnedFd(moved);
}

bool names_directory(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Everything the child needs, made before the fork: the child only reads it.
struct ChildPlan {
  std::vector<std::string> candidates;  // where the program may be, in lookup order
  std::vector<std::string> env_entries;
  std::vector<char*> argv, envp;
  std::string cwd;  // empty: stay in this process's directory
  int tty = -1;
  int report = -1;  // close-on-exec pipe that carries an errno when the start fails
  int max_fd = 0;   // for closing descriptors where close_range is missing
  struct sigaction default_action {};
  sigset_t empty_mask{};
};

const std::string* find_env(const std::vector<std::pair<std::string, std::string>>& env,
                            std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return &v;
  return nullptr;
}

// The lookup execvp makes, done in advance since execvp itself may not run in the child.
std::vector<std::string> candidates_for(const std::string& program, const std::string* path) {
  if (program.find('/') != std::string::npos) return {program};
  const std::string search = path ? *path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    const std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element is the working directory.
    out.push_back(dir.empty() ? program : (dir.back() == '/' ? dir : dir + "/") + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void close_from(int first, int last, int max_fd) {
  if (first > last) return;
  if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
  for (int fd = first; fd <= last && fd < max_fd; ++fd) close(fd);
}

// Runs in the child of a multi-threaded program: async-signal-safe calls only.
[[noreturn]] void child_main(const ChildPlan& plan) {
  int error = 0;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &plan.default_action, nullptr);
  sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);
  if (setsid() < 0 || ioctl(plan.tty, TIOCSCTTY, 0) < 0) {
    error = errno;
  } else {
    for (int fd = 0; fd <= 2 && error == 0; ++fd)
      if (dup2(plan.tty, fd) < 0) error = errno;
  }
  if (error == 0) {
    close_from(3, plan.report - 1, plan.max_fd);
    close_from(plan.report + 1, INT_MAX, plan.max_fd);
    if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) < 0) error = errno;
  }
  if (error == 0) {
    bool denied = false;
    error = ENOENT;
    for (const auto& candidate : plan.candidates) {
      execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
      const int e = errno;
      if (e == EACCES) {
        denied = true;
      } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
        error = e;
        denied = false;
        break;
      }
    }
    if (denied) error = EACCES;
  }
  while (write(plan.report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PtyStop::raise() {
  flag_.store(true);
  const std::uint64_t one = 1;
  // The counter stays set, so every later poll of it sees the stop too.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::expected<std::size_t, std::string> PtyReader::read(std::span<char> buffer) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_->wake_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return os_failure(errno);
  }
}

std::expected<void, std::string> PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Bytes go straight to the terminal; nothing is held back on this side.
std::expected<void, std::string> PtyWriter::flush() { return {}; }

PtyChild::~PtyChild() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> PtyChild::wait(const PtyStop& stop) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) {
      pid_ = -1;
      if (r < 0 || !WIFEXITED(status)) return std::nullopt;
      return WEXITSTATUS(status);
    }
    if (!deadline && stop.raised()) deadline = clock::now() + std::chrono::milliseconds(kStopGraceMs);
    int timeout = -1;
    if (deadline && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
      if (left <= 0) {
        // A session leader cannot leave its process group, whose id is therefore its pid.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        killed = true;
      } else {
        timeout = static_cast<int>(left);
      }
    }
    // Without a pidfd the exit is noticed by looking again every little while.
    if (!pidfd_) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {deadline ? -1 : stop.wake_fd(), POLLIN, 0}};
    poll(fds, 2, timeout);
  }
}

PtyCommand::PtyCommand(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    env_.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
}

void PtyCommand::set_env(std::string_view name, std::string_view value) {
  for (auto& [n, v] : env_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  env_.emplace_back(std::string(name), std::string(value));
}

std::expected<void, std::string> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{rows, cols, 0, 0};
  if (ioctl(fd_.get(), TIOCSWINSZ, &size) < 0) return os_failure(errno);
  return {};
}

std::expected<PtyReader, std::string> PtyMaster::clone_reader() {
  OwnedFd fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  OwnedFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return os_failure(errno);
  return PtyReader(std::move(fd), std::make_shared<PtyStop>(std::move(wake)));
}

std::expected<PtyWriter, std::string> PtyMaster::take_writer() {
  OwnedFd fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  return PtyWriter(std::move(fd));
}

std::expected<PtyChild, std::string> PtyProgramSide::spawn(const PtyCommand& command) {
  const std::string& program = command.program();
  if (has_nul(program)) return os_failure(EINVAL);
  ChildPlan plan;
  for (const auto& [name, value] : command.env()) {
    if (has_nul(name) || has_nul(value)) return os_failure(EINVAL);
    plan.env_entries.push_back(name + "=" + value);
  }
  if (program.empty()) return os_failure(ENOENT);
  plan.candidates = candidates_for(program, find_env(command.env(), "PATH"));
  plan.argv = {const_cast<char*>(program.c_str()), nullptr};
  for (auto& entry : plan.env_entries) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (command.cwd() && names_directory(*command.cwd())) {
    plan.cwd = *command.cwd();
  } else if (const std::string* home = find_env(command.env(), "HOME"); home && names_directory(*home)) {
    plan.cwd = *home;
  }
  plan.tty = fd_.get();
  rlimit limit{};
  plan.max_fd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(INT_MAX)
                    ? static_cast<int>(limit.rlim_cur)
                    : 65536;
  plan.default_action.sa_handler = SIG_DFL;
  sigemptyset(&plan.default_action.sa_mask);
  sigemptyset(&plan.empty_mask);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) return os_failure(errno);
  OwnedFd report_read(ends[0]);
  auto report_write = above_std(OwnedFd(ends[1]));
  if (!report_write) return os_failure(report_write.error());
  plan.report = report_write->get();

  // Signals stay blocked from the fork until the child has reset every disposition.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = _Fork();
  if (pid == 0) child_main(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  report_write->reset();
  if (pid < 0) return os_failure(fork_error);

  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_failure(child_error);
  }
  // No pidfd (an old kernel, no descriptor left) only makes the wait look more often.
  return PtyChild(pid, OwnedFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
}

std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols) {
  // Close-on-exec from the start, so that no program started by another thread keeps it open.
  OwnedFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return os_failure(errno);
  if (grantpt(master.get()) < 0 || unlockpt(master.get()) < 0) return os_failure(errno);
  OwnedFd tty(ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) {
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0) return os_failure(errno);
    tty = OwnedFd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) return os_failure(errno);
  }
  auto program = above_std(std::move(tty));
  if (!program) return os_failure(program.error());
  PtyPair pair{PtyMaster(std::move(master)), PtyProgramSide(std::move(*program))};
  if (auto sized = pair.master.resize(rows, cols); !sized) return std::unexpected(sized.error());
  return pair;
}

std::expected<void, std::string> start_detached_thread(std::size_t stack_bytes,
                                                       std::move_only_function<void()> body) {
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::move_only_function<void()>> fn(
              static_cast<std::move_only_function<void()>*>(arg));
          (*fn)();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return os_failure(rc);
  owned.release();
  return {};
}

}  // namespace velmora::platform
