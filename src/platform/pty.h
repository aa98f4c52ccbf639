#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exit_status.h"
#include "platform/owned_fd.h"

namespace velmora::platform {

// The program of a terminal when the caller names none and the variable below gives none.
inline constexpr std::string_view DEFAULT_SHELL = "/bin/sh";
inline constexpr const char* kShellVariable = "SHELL";
// Why the writes still queued when a terminal session ends fail.
inline constexpr std::string_view kPtyEnded = "the terminal session has ended";

// The stop flag of a terminal's reader. Raising it from another thread also wakes a reader that
// is blocked on the terminal or on its child, since a blocked read is not woken by a close.
class PtyStop {
 public:
  explicit PtyStop(OwnedFd wake) : wake_(std::move(wake)) {}
  void raise();
  bool raised() const { return flag_.load(); }
  int wake_fd() const { return wake_.get(); }

 private:
  std::atomic<bool> flag_{false};
  OwnedFd wake_;
};

// Wakes a terminal's reader from any thread, so that it looks again at what it waits for; a
// notification that comes before the reader waits is not lost.
class PtyWake {
 public:
  explicit PtyWake(OwnedFd fd) : fd_(std::move(fd)) {}
  void notify();

 private:
  friend class PtyReader;
  OwnedFd fd_;
};

// What one wait of a terminal's reader gave: output, the end of it, or neither when it was woken.
struct PtyRead {
  std::size_t bytes = 0;
  bool ended = false;
};

// The terminal's input: writes are queued in the order they come and written by the session's
// reader as the terminal takes them, so that no caller waits while the terminal is full.
class PtyInput {
 public:
  using Done = std::move_only_function<void(std::expected<void, std::string>)>;

  // Takes a non-blocking descriptor of the controlling side.
  PtyInput(OwnedFd fd, OwnedFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  // Queues `bytes`; `done` is called once all of them are written, or with the error text (the
  // system's text, "failed to write whole buffer", or the reason of close). It may be called on
  // this thread, on the reader's, or on the one that closes the input.
  void write(std::string bytes, Done done);
  // Fails every queued write, and every later one, with `reason`, and lets go of their bytes.
  void close(const std::string& reason);

 private:
  friend class PtyReader;
  struct Pending {
    std::string bytes;
    std::size_t written = 0;
    Done done;
  };
  bool wants_room();
  // Writes what the terminal takes now, and answers the writes that are done.
  void write_some();

  OwnedFd fd_;
  OwnedFd wake_;  // tells the reader that writes are queued
  std::mutex mutex_;
  std::deque<Pending> queue_;
  std::optional<std::string> closed_;
};

// The terminal's output, read through a descriptor of its own; its reader also writes the
// session's queued input.
class PtyReader {
 public:
  PtyReader(OwnedFd fd, std::shared_ptr<PtyStop> stop, std::shared_ptr<PtyWake> wake)
      : fd_(std::move(fd)), stop_(std::move(stop)), wake_(std::move(wake)) {}
  // Blocks until output arrives, the wake is notified, the output ends or the stop flag is raised.
  // Meanwhile the input's queued writes are written as the terminal takes them. Without `output`
  // the terminal's output is left where it is (a program that writes more blocks once the
  // terminal is full) and only the rest is waited for.
  std::expected<PtyRead, std::string> read(std::span<char> buffer, bool output = true);
  const std::shared_ptr<PtyStop>& stop() const { return stop_; }
  const std::shared_ptr<PtyWake>& wake() const { return wake_; }
  void serve(std::shared_ptr<PtyInput> input) { input_ = std::move(input); }
  // Fails the input's queued writes and lets go of both; the terminal hangs up once every
  // descriptor of its controlling side is closed, these too.
  void close();

 private:
  OwnedFd fd_;
  std::shared_ptr<PtyStop> stop_;
  std::shared_ptr<PtyWake> wake_;
  std::shared_ptr<PtyInput> input_;
};

// The program started on a terminal; the only handle that waits for it. It is the leader of the
// terminal's session.
class PtyChild {
 public:
  PtyChild(int pid, OwnedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  PtyChild(PtyChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), deadline_(other.deadline_) {}
  PtyChild& operator=(PtyChild&&) = delete;
  // A child nobody waited for is killed with its session and reaped, so that it leaves no zombie.
  ~PtyChild();

  // Waits for the program's exit without a time limit until `stop` is raised; from then on every
  // program of the terminal's session gets SIGKILL after kStopGraceMs. None when the wait failed.
  // The program is reaped here unless others of its session still run (see end_session).
  std::optional<ExitStatus> wait(const PtyStop& stop);
  // Once the program has ended while others of its session still run: waits for `stop`, then the
  // grace period, ends every program of the session and reaps the program. Until then its id stays
  // taken, so that no other session can come to carry it.
  void end_session(const PtyStop& stop);

  static constexpr int kStopGraceMs = 2000;

 private:
  using Clock = std::chrono::steady_clock;
  // The moment the session's programs are killed, once `stop` has been seen.
  std::optional<Clock::time_point> kill_time(const PtyStop& stop);

  int pid_;
  OwnedFd pidfd_;
  std::optional<Clock::time_point> deadline_;
};

// What to start on a terminal: one program name without arguments, looked up in the child's
// PATH; the environment is this process's own with the variables set here on top, in order.
class PtyCommand {
 public:
  explicit PtyCommand(std::string program) : program_(std::move(program)) {}
  const std::string& program() const { return program_; }
  // Taken when it names an existing directory; else the child's HOME when that does; else the
  // working directory of this process.
  void set_cwd(std::string dir) { cwd_ = std::move(dir); }
  // Replaces a variable of the same name (names are case-sensitive) or adds one.
  void set_env(std::string_view name, std::string_view value) { env_.emplace_back(name, value); }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  const std::optional<std::string>& cwd() const { return cwd_; }

 private:
  std::string program_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The controlling side of a terminal.
class PtyMaster {
 public:
  explicit PtyMaster(OwnedFd fd) : fd_(std::move(fd)) {}
  std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols);
  // A reader with a stop flag and a wake of its own.
  std::expected<PtyReader, std::string> clone_reader();
  std::expected<std::shared_ptr<PtyInput>, std::string> take_writer();

 private:
  OwnedFd fd_;
};

// The program side of a terminal; the parent lets go of it once the program has started.
class PtyProgramSide {
 public:
  explicit PtyProgramSide(OwnedFd fd) : fd_(std::move(fd)) {}
  // The error is the cause alone ("No such file or directory (os error 2)").
  std::expected<PtyChild, std::string> spawn(const PtyCommand& command);

 private:
  OwnedFd fd_;
};

struct PtyPair {
  PtyMaster master;
  PtyProgramSide program;
};

// A terminal of `rows` × `cols` characters; the error is the system's text for the cause.
std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols);

// Starts `body` on a detached thread with a stack of `stack_bytes`; `body` is dropped unrun when
// the thread cannot be started ("cannot start a thread: …").
std::expected<void, std::string> start_detached_thread(std::size_t stack_bytes,
                                                       std::move_only_function<void()> body);

}  // namespace velmora::platform
