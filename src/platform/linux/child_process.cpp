/*
 * Starts a program with its input on the null device and its output and error streams on pipes,
 * and lets coroutines on one executor collect both streams and the exit status. start_child
 * resolves and spawns the program, then hands the pipe read ends and the process descriptor to
 * LinuxChild, whose watch starts reaping at once: through the process descriptor when there is
 * one, else on a background thread. Results reach waiting coroutines through two timers that never
 * expire on their own. A finished step stores its result and cancels the timer, and each waiter
 * loops until that result is there. Each coroutine holds a shared pointer to the child, so the
 * object outlives its suspended reads and waits.
 */
#include "platform/child_process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/linux/spawn.h"
#include "util/asio.h"

namespace velmora::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Bytes = std::expected<std::string, std::string>;

constexpr const char* kNul = "nul byte found in provided data";
constexpr const char* kNoFileName = "program path has no file name";
constexpr const char* kNotFound = "program not found";
// Each pipe read asks for up to 64 KiB.
constexpr std::size_t kChunk = 64 * 1024;

class LinuxChild final : public ChildProcess, public std::enable_shared_from_this<LinuxChild> {
 public:
  LinuxChild(const asio::any_io_executor& ex, pid_t pid, int out, int err, int pidfd)
      : ex_(ex), pid_(pid), out_(ex, out), err_(ex, err), pidfd_(ex), exit_signal_(ex), err_signal_(ex) {
    if (pidfd >= 0) pidfd_.assign(pidfd);
    // Set to the far future, these timers end a wait only when cancelled, which is how the error
    // reader and exited wake their waiters.
    exit_signal_.expires_at(asio::steady_timer::time_point::max());
    err_signal_.expires_at(asio::steady_timer::time_point::max());
  }

  // Starts watching for the end, so the program is reaped whatever the caller does.
  void watch() {
    if (!pidfd_.is_open()) return reap_on_thread();
    // The completion handler drops any exception the watch throws.
    asio::co_spawn(ex_, watch_pidfd(shared_from_this()), [](std::exception_ptr) {});
  }

  asio::awaitable<ChildOutputs> read_outputs() override {
    auto self = shared_from_this();
    err_done_ = false;
    // Standard error is drained at the same time as standard output, so a child that fills one
    // pipe while the other is being read cannot stall both sides.
    asio::co_spawn(ex_, read_to_end(err_), [self](std::exception_ptr e, Bytes bytes) {
      // An exception from the reader, such as a failed allocation, becomes an "out of memory"
      // result.
      self->err_result_ = e ? Bytes(std::unexpect, "out of memory") : std::move(bytes);
      self->err_done_ = true;
      self->err_signal_.cancel();
    });
    // Awaited apart, not inside a braced initialiser (util/asio.h).
    Bytes out = co_await read_to_end(out_);
    // The cancelled wait's error code is ignored: the flag decides, which also covers a reader
    // that finished before this loop began.
    while (!err_done_) {
      error_code ec;
      co_await err_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ChildOutputs outputs;
    outputs.out = std::move(out);
    outputs.err = std::move(err_result_);
    co_return outputs;
  }

  asio::awaitable<std::expected<ExitStatus, std::string>> wait() override {
    auto self = shared_from_this();
    // Same pattern: loops until exited, or a reap_on_thread that could not start, fills exit_.
    while (!exit_) {
      error_code ec;
      co_await exit_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return *exit_;
  }

  // Closing the read ends makes pending reads on them end with an error, so read_outputs returns
  // without waiting for the child to close its side.
  void abandon() override {
    error_code ec;
    out_.close(ec);
    err_.close(ec);
  }

 private:
  static asio::awaitable<void> watch_pidfd(std::shared_ptr<LinuxChild> self) {
    error_code ec;
    // The process descriptor becomes readable when the child ends.
    co_await self->pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // If waiting on the descriptor fails, reaping falls back to a background thread.
    if (ec) {
      self->pidfd_.close(ec);
      self->reap_on_thread();
      co_return;
    }
    self->exited(reap(self->pid_));
    self->pidfd_.close(ec);
  }

  // Without a usable process descriptor a thread of its own waits for this one child.
  void reap_on_thread() {
    auto started =
        reap_in_background(pid_, [self = shared_from_this()](std::expected<ExitStatus, int> status) {
          // The result is posted back to the executor, so exited changes the members on the same
          // executor the waiters run on.
          asio::post(self->ex_, [self, status] { self->exited(status); });
        });
    // When no thread can start, that failure becomes the exit result, so wait still returns.
    if (!started) {
      exit_ = std::unexpected(std::move(started.error()));
      exit_signal_.cancel();
    }
  }

  void exited(std::expected<ExitStatus, int> status) {
    if (status)
      exit_ = *status;
    else
      exit_ = std::unexpected(os_error_text(status.error()));
    exit_signal_.cancel();
  }

  // All bytes up to end of file, or an error text; the pipe is closed either way.
  asio::awaitable<Bytes> read_to_end(asio::posix::stream_descriptor& pipe) {
    auto self = shared_from_this();
    std::string data;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (;;) {
      error_code ec;
      const std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk.get(), kChunk),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      bool stored = true;
      try {
        // Bytes from a read that also reported an error are still kept; running out of memory here
        // fails the whole read.
        data.append(chunk.get(), n);
      } catch (const std::bad_alloc&) {
        stored = false;
      }
      // End of file is the only error code that ends the read normally.
      if (!stored || (ec && ec != asio::error::eof)) {
        pipe.close(ec);
        co_return std::unexpected(stored ? os_error_text(ec.value()) : std::string("out of memory"));
      }
      if (ec) break;
    }
    pipe.close();
    co_return data;
  }

  asio::any_io_executor ex_;
  pid_t pid_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  asio::posix::stream_descriptor pidfd_;
  asio::steady_timer exit_signal_;  // cancelled once exit_ is known
  asio::steady_timer err_signal_;   // cancelled once the error stream is read
  // Empty until the child is reaped or reaping could not start.
  std::optional<std::expected<ExitStatus, std::string>> exit_;
  bool err_done_ = false;
  Bytes err_result_;
};

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::string> start_child(const ChildSpec& spec,
                                                                      const asio::any_io_executor& strand) {
  // The argument list is the program followed by spec.args; the environment is the current one
  // with spec.env set over it.
  Launch launch{{spec.program}, Environment::current(), spec.cwd};
  launch.argv.insert(launch.argv.end(), spec.args.begin(), spec.args.end());
  for (const auto& [name, value] : spec.env) launch.env.set(name, value);
  // A NUL would cut an argument or a variable short.
  if (holds_nul(launch)) return std::unexpected(kNul);
  // An empty program, or one ending in '/', names no file.
  if (spec.program.empty() || spec.program.back() == '/') return std::unexpected(kNoFileName);

  // A name is looked up here, in the PATH the child will have; a path is taken as it is.
  std::string program = spec.program;
  // For example "ls" with the child's PATH "/usr/bin:/bin" becomes "/usr/bin/ls" when that is
  // executable; "./ls" or "/bin/ls" is used as given.
  if (program.find('/') == std::string::npos) {
    auto found = find_executable(program, launch.env.get("PATH").value_or(""));
    if (!found) return std::unexpected(kNotFound);
    program = std::move(*found);
  }

  const auto failed = [](int code) { return std::unexpected(os_error_text(code)); };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(errno);
  OwnedFd out_read(fds[0]);
  auto out_write = move_above_standard(OwnedFd(fds[1]));
  if (!out_write) return failed(out_write.error());
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(errno);
  OwnedFd err_read(fds[0]);
  auto err_write = move_above_standard(OwnedFd(fds[1]));
  if (!err_write) return failed(err_write.error());
  // Standard input reads from the null device, so the child meets end of input at once.
  OwnedFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_device) return failed(errno);
  auto null_input = move_above_standard(std::move(null_device));
  if (!null_input) return failed(null_input.error());

  auto started = spawn(launch, {program}, Stdio{null_input->get(), out_write->get(), err_write->get()});
  if (!started) return failed(started.error());
  // The parent's write ends close once the child has started; while they stay open, reading the
  // pipes never reaches end of file.
  out_write->reset();
  err_write->reset();

  // The read ends and the process descriptor now belong to the child object; a descriptor below 0
  // leaves pidfd_ closed, which selects reaping on a thread.
  auto child = std::make_shared<LinuxChild>(strand, started->pid, out_read.release(), err_read.release(),
                                            started->pidfd.release());
  child->watch();
  return child;
}

// Tries each directory of a colon-separated search path in order and returns the first executable
// regular file; an empty entry is skipped, not taken as the current directory. For
// "/usr/bin::/bin" (14 bytes) start goes 0, 9, 10, then 15 ends the loop.
std::optional<std::string> find_executable(std::string_view name, std::string_view search_path) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      // A name starting with '/' is tested as it stands, once for each non-empty entry.
      std::string candidate = !name.empty() && name.front() == '/' ? std::string(name) : join_path(dir, name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace velmora::platform
