/*
 * Runs a program on a pseudo-terminal and moves bytes both ways. open_pty makes the master and the
 * program's side; spawn starts the program with that terminal as its stdio, and the master hands
 * out a reader and a nonblocking writer, each on its own duplicate descriptor. PtyReader::read is
 * one poll loop over the output, a stop eventfd, its own wake eventfd and, while input is queued,
 * the writer, so the reading thread also drains what other threads queue through PtyInput::write.
 * PtyChild waits for the program and, once stop is raised and a grace period passes, kills every
 * process still in the program's session before reaping it. start_detached_thread runs a body on a
 * detached thread with a chosen stack size.
 */
#include "platform/pty.h"

#include <dirent.h>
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/error.h"
#include "platform/linux/spawn.h"
#include "util/thread_start.h"

namespace velmora::platform {

namespace {

std::unexpected<std::string> os_failure(int code) { return std::unexpected(os_error_text(code)); }

// An empty path or one holding NUL cannot name a directory to the system; the error_code overload
// turns any other failure into false instead of an exception.
bool names_directory(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// The flag is set before the counter is bumped, so any thread woken through the eventfd already
// finds it set.
void PtyStop::raise() {
  flag_.store(true);
  const std::uint64_t one = 1;
  // The counter stays set, so every later poll of it sees the stop too.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

namespace {

// Reading an eventfd returns its count and resets it to zero, so poll stops reporting it until the
// next write; both counters read here are nonblocking, so an empty one just fails with EAGAIN.
void take_count(int fd) {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A wake with no output makes the reader's pending read return an empty result, with neither bytes
// nor an end.
void PtyWake::notify() {
  const std::uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Each pass rebuilds the poll set: the writer is watched for room only while its queue holds
// bytes, and poll ignores a descriptor of -1, so with output false only stop, the wakes and the
// writer are waited on.
std::expected<PtyRead, std::string> PtyReader::read(std::span<char> buffer, bool output) {
  for (;;) {
    const bool writing = input_ && input_->wants_room();
    pollfd fds[5] = {{output ? fd_.get() : -1, POLLIN, 0},
                     {stop_->wake_fd(), POLLIN, 0},
                     {input_ ? input_->wake_.get() : -1, POLLIN, 0},
                     {writing ? input_->fd_.get() : -1, POLLOUT, 0},
                     {wake_->fd_.get(), POLLIN, 0}};
    if (poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A raised stop ends the read before any output or input is handled.
    if (fds[1].revents != 0) return PtyRead{.ended = true};
    // The input's wake only needs draining: the next pass sees the queue and adds the writer's
    // POLLOUT entry.
    if (fds[2].revents != 0) take_count(input_->wake_.get());
    // The input first: output that keeps coming must not keep it waiting. A terminal that hung up
    // takes nothing any more; the read below sees the end.
    if ((fds[3].revents & POLLOUT) && !(fds[3].revents & (POLLHUP | POLLERR))) input_->write_some();
    const bool woken = fds[4].revents != 0;
    if (woken) take_count(wake_->fd_.get());
    // A wake that arrives with output has already been consumed above, yet the bytes are returned
    // rather than an empty result.
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n > 0) return PtyRead{.bytes = static_cast<std::size_t>(n)};
      if (n == 0) return PtyRead{.ended = true};
      // EAGAIN can occur because the writer's O_NONBLOCK applies to this duplicate as well; the
      // loop then polls again.
      if (errno != EINTR && errno != EAGAIN) return os_failure(errno);
    }
    if (woken) return PtyRead{};
  }
}

// Queued writes are failed with kPtyEnded before the descriptors go, so no callback is left
// waiting on a writer that will not run.
void PtyReader::close() {
  if (input_) input_->close(std::string(kPtyEnded));
  input_.reset();
  fd_.reset();
}

// Callbacks always run without the mutex held, so a callback may queue again. Only a write into an
// empty queue bumps the wake counter: while bytes wait, the reader already watches for room and
// write_some drains the rest.
void PtyInput::write(std::string bytes, Done done) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    std::string reason = *closed_;
    lock.unlock();
    done(std::unexpected(std::move(reason)));
    return;
  }
  const bool first = queue_.empty();
  queue_.push_back({std::move(bytes), 0, std::move(done)});
  lock.unlock();
  if (first) {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// The first reason sticks for later writes, but whatever was queued meanwhile is failed with this
// call's own reason.
void PtyInput::close(const std::string& reason) {
  std::deque<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) closed_ = reason;
    dropped.swap(queue_);
  }
  for (auto& pending : dropped) pending.done(std::unexpected(reason));
}

bool PtyInput::wants_room() {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

// Writes from the front until the terminal has no room. With "abcdef" queued, a write of 4 leaves
// written = 4, the next takes "ef" and completes it; on EAGAIN the entry stays at the front with
// its offset for the next POLLOUT.
void PtyInput::write_some() {
  std::vector<std::pair<Done, std::expected<void, std::string>>> answers;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
      Pending& front = queue_.front();
      if (front.written < front.bytes.size()) {
        const ssize_t n =
            ::write(fd_.get(), front.bytes.data() + front.written, front.bytes.size() - front.written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // A failed or zero-byte write fails that entry only and moves on to the next; an entry
        // with no bytes completes at once.
        if (n <= 0) {
          answers.emplace_back(
              std::move(front.done),
              std::unexpected(n < 0 ? os_error_text(errno) : "failed to write whole buffer"));
          queue_.pop_front();
          continue;
        }
        front.written += static_cast<std::size_t>(n);
        if (front.written < front.bytes.size()) continue;
      }
      answers.emplace_back(std::move(front.done), std::expected<void, std::string>{});
      queue_.pop_front();
    }
  }
  // Callbacks run after the lock is released, in queue order.
  for (auto& [done, result] : answers) done(std::move(result));
}

namespace {

// Every process of the session `sid` that has not ended yet, its leader included.
std::vector<int> session_members(int sid) {
  // Zombies and dead entries are left out: they run no code and only wait to be reaped, so leaving
  // them in would keep a kill loop from ever seeing the session empty.
  std::vector<int> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string_view stat(text, static_cast<std::size_t>(n));
    // "pid (name) state ppid pgrp session ...": the name may itself hold blanks and ")".
    const auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    const std::string rest(stat.substr(name_end + 1));
    // The fields after the last ')' are state, ppid, pgrp and session; a line that does not yield
    // all four is skipped.
    if (std::sscanf(rest.c_str(), " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid && state != 'Z' && state != 'X') members.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return members;
}

// Kills every process of the session `sid` and waits a little while for them to go. A program
// that forks meanwhile is found in the next round; one that cannot die (stuck in the kernel) is
// given up on.
void kill_session(int sid) {
  // At most 100 rounds with a 10 ms pause each, about a second of pauses before giving up.
  for (int round = 0; round < 100; ++round) {
    const std::vector<int> members = session_members(sid);
    if (members.empty()) return;
    for (const int pid : members) ::kill(pid, SIGKILL);
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace

// pid_ at 0 or below means nothing is left to end; otherwise the program's id serves as the
// session id, and the session is killed before the program is reaped.
PtyChild::~PtyChild() {
  if (pid_ <= 0) return;
  kill_session(pid_);
  (void)reap(pid_);
}

std::optional<PtyChild::Clock::time_point> PtyChild::kill_time(const PtyStop& stop) {
  // The grace period starts the first time stop is seen raised and is never moved afterwards.
  if (!deadline_ && stop.raised()) deadline_ = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
  return deadline_;
}

std::optional<ExitStatus> PtyChild::wait(const PtyStop& stop) {
  bool killed = false;
  for (;;) {
    // Looked at without reaping: while the program's id stays taken, no other session can come to
    // carry the session id that the programs left behind still have.
    auto ended = peek_if_ended(pid_);
    // When peek_if_ended gives nothing, pid_ is cleared so neither a later wait nor the destructor
    // touches that id.
    if (!ended) {
      pid_ = -1;
      return std::nullopt;
    }
    // Reaped only once no member of its session is left; otherwise pid_ is kept and the destructor
    // kills the rest and reaps.
    if (*ended) {
      if (session_members(pid_).empty()) {
        (void)reap(pid_);
        pid_ = -1;
      }
      return **ended;
    }
    const auto deadline = kill_time(stop);
    int timeout = -1;
    // Once the deadline passes the session is killed a single time; after that the loop only waits
    // for the exit.
    if (deadline && !killed) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning at 0; with 30 ms left the
      // timeout is 30, and without a pidfd min(30, 50) = 30.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        kill_session(pid_);
        killed = true;
      } else {
        timeout = static_cast<int>(left);
      }
    }
    // Without a pidfd the exit is noticed by looking again every little while.
    if (!pidfd_) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    // Stop is no longer watched once a deadline exists, since its counter stays set and would make
    // poll return at once on every pass.
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {deadline ? -1 : stop.wake_fd(), POLLIN, 0}};
    poll(fds, 2, timeout);
  }
}

// Blocks until stop is raised, then sleeps out the whole grace period and kills the session
// whether or not the program ended meanwhile, then reaps it.
void PtyChild::end_session(const PtyStop& stop) {
  if (pid_ <= 0) return;
  for (;;) {
    const auto deadline = kill_time(stop);
    if (!deadline) {
      pollfd wake{stop.wake_fd(), POLLIN, 0};
      poll(&wake, 1, -1);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) break;
    poll(nullptr, 0, static_cast<int>(left));
  }
  kill_session(pid_);
  (void)reap(pid_);
  pid_ = -1;
}

std::expected<void, std::string> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{rows, cols, 0, 0};
  if (ioctl(fd_.get(), TIOCSWINSZ, &size) < 0) return os_failure(errno);
  return {};
}

// A duplicate, so the reader can close its copy without closing the master.
std::expected<PtyReader, std::string> PtyMaster::clone_reader() {
  OwnedFd fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  // The stop counter is only polled, never read, so it may stay blocking; the wake counter is
  // drained by take_count and must not block.
  OwnedFd stop(eventfd(0, EFD_CLOEXEC));
  if (!stop) return os_failure(errno);
  OwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return os_failure(errno);
  return PtyReader(std::move(fd), std::make_shared<PtyStop>(std::move(stop)),
                   std::make_shared<PtyWake>(std::move(wake)));
}

// The writer gets its own duplicate and a nonblocking wake counter that write bumps and the reader
// drains.
std::expected<std::shared_ptr<PtyInput>, std::string> PtyMaster::take_writer() {
  OwnedFd fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  // The reader's descriptor shares this setting; it waits in poll and takes EAGAIN in its stride.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return os_failure(errno);
  OwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return os_failure(errno);
  return std::make_shared<PtyInput>(std::move(fd), std::move(wake));
}

// The environment is the current one with the command's variables laid over it; a launch for which
// holds_nul is true gives EINVAL before anything starts. The working directory is the command's if
// it names a directory, else HOME if that does, else none is set.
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
  // Every candidate path that PATH yields for the program is passed along, with the terminal as
  // the program's stdio.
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
  // TIOCGPTPEER opens the program's side straight from the master; when it fails, the device is
  // opened by the name ptsname_r gives.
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
  // The size is applied before the pair is handed out, so the program starts with it.
  if (auto sized = pair.master.resize(rows, cols); !sized) return std::unexpected(sized.error());
  return pair;
}

std::expected<void, std::string> start_detached_thread(std::size_t stack_bytes,
                                                       std::move_only_function<void()> body) {
  // The body is heap-owned and reaches the thread as a raw pointer; owned keeps it until creation
  // succeeds, so any failure frees it here.
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A rejected stack size skips held_thread_start and the create; rc carries the first failure to
  // thread_start_failure.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = util::held_thread_start();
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
  if (rc != 0) return std::unexpected(util::thread_start_failure(rc));
  // thread_started is called only after a successful create, pairing with the earlier
  // held_thread_start.
  util::thread_started();
  owned.release();
  return {};
}

}  // namespace velmora::platform
