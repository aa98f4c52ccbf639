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
#include "platform/linux/spawn.h"

namespace velmora::platform {

namespace {

std::unexpected<std::string> os_failure(int code) { return std::unexpected(os_error_text(code)); }

bool names_directory(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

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
  (void)reap(pid_);
}

std::optional<ExitStatus> PtyChild::wait(const PtyStop& stop) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  bool killed = false;
  for (;;) {
    auto ended = reap_if_ended(pid_);
    if (!ended || *ended) {
      pid_ = -1;
      if (!ended) return std::nullopt;
      return **ended;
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
  Launch launch{{program}, Environment::current(), std::nullopt};
  for (const auto& [name, value] : command.env()) launch.env.set(name, value);
  if (holds_nul(launch)) return os_failure(EINVAL);
  if (program.empty()) return os_failure(ENOENT);
  if (command.cwd() && names_directory(*command.cwd())) {
    launch.cwd = *command.cwd();
  } else if (const auto home = launch.env.get("HOME"); home && names_directory(std::string(*home))) {
    launch.cwd = std::string(*home);
  }
  auto started = platform::spawn(launch, search_path_candidates(program, launch.env.get("PATH")),
                                 Stdio{.terminal = fd_.get()});
  if (!started) return os_failure(started.error());
  return PtyChild(started->pid, std::move(started->pidfd));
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
  auto program = move_above_standard(std::move(tty));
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
