#include "platform/child_process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/file_system.h"
#include "util/asio.h"

extern char** environ;

namespace velmora::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Bytes = std::expected<std::string, std::string>;

constexpr const char* kNul = "nul byte found in provided data";
constexpr const char* kNoFileName = "program path has no file name";
constexpr const char* kNotFound = "program not found";
constexpr std::size_t kChunk = 64 * 1024;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool spec_has_nul(const ChildSpec& spec) {
  if (has_nul(spec.program) || (spec.cwd && has_nul(*spec.cwd))) return true;
  for (const auto& a : spec.args)
    if (has_nul(a)) return true;
  for (const auto& [name, value] : spec.env)
    if (has_nul(name) || has_nul(value)) return true;
  return false;
}

// Our environment as "NAME=value" texts with the pairs set on top, in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
    });
    if (same != env.end())
      *same = std::move(entry);
    else
      env.push_back(std::move(entry));
  }
  return env;
}

std::string_view env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& s : env)
    if (s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=')
      return std::string_view(s).substr(name.size() + 1);
  return {};
}

std::vector<char*> pointers(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// What the child needs, built before it exists; it only reads this, and writes `error`.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay where we are
  int in, out, err;
  int error = 0;  // errno of the step that failed before exec
};

// The child's first code, sharing our memory until it execs: only async-signal-safe calls, no
// allocation, nothing that takes a lock.
int child_main(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  // All zero is SIG_DFL with no flags and an empty mask in every layout of the kernel's record.
  // The raw calls reach the signals the C library keeps for itself too, which a parent started
  // through posix_spawn may have left ignored; ignored signals would stay so across exec.
  alignas(8) static constexpr unsigned char kZero[64] = {};
  constexpr long kSetSize = (NSIG - 1) / 8;
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, kZero, nullptr, kSetSize);
  if (::dup2(start->in, 0) < 0 || ::dup2(start->out, 1) < 0 || ::dup2(start->err, 2) < 0 ||
      (start->cwd && ::chdir(start->cwd) != 0)) {
    start->error = errno;
    ::_exit(127);
  }
  // Descriptors that other parts of the program opened without close-on-exec stay ours.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, kZero, nullptr, kSetSize);
  ::execve(start->program, start->argv, start->envp);
  start->error = errno;
  ::_exit(127);
}

// A descriptor above the standard three, so the child's dup2 calls never overwrite one another.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::expected<ChildExit, std::string> exit_from(int waited, const siginfo_t& info) {
  if (waited != 0) return std::unexpected(os_error_text(errno));
  if (info.si_code == CLD_EXITED) return ChildExit{info.si_status};
  return ChildExit{std::nullopt};
}

class LinuxChild final : public ChildProcess, public std::enable_shared_from_this<LinuxChild> {
 public:
  LinuxChild(const asio::any_io_executor& ex, pid_t pid, int out, int err, int pidfd)
      : ex_(ex), pid_(pid), out_(ex, out), err_(ex, err), pidfd_(ex), exit_signal_(ex), err_signal_(ex) {
    if (pidfd >= 0) pidfd_.assign(pidfd);
    exit_signal_.expires_at(asio::steady_timer::time_point::max());
    err_signal_.expires_at(asio::steady_timer::time_point::max());
  }

  // Starts watching for the end, so the program is reaped whatever the caller does.
  void watch() {
    if (!pidfd_.is_open()) return reap_on_thread();
    asio::co_spawn(ex_, watch_pidfd(shared_from_this()), [](std::exception_ptr) {});
  }

  asio::awaitable<ChildOutputs> read_outputs() override {
    auto self = shared_from_this();
    err_done_ = false;
    asio::co_spawn(ex_, read_to_end(err_), [self](std::exception_ptr e, Bytes bytes) {
      self->err_result_ = e ? Bytes(std::unexpect, "out of memory") : std::move(bytes);
      self->err_done_ = true;
      self->err_signal_.cancel();
    });
    // Kept out of braced initialisers: g++ 12 mishandles co_await inside them.
    Bytes out = co_await read_to_end(out_);
    while (!err_done_) {
      error_code ec;
      co_await err_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ChildOutputs outputs;
    outputs.out = std::move(out);
    outputs.err = std::move(err_result_);
    co_return outputs;
  }

  asio::awaitable<std::expected<ChildExit, std::string>> wait() override {
    auto self = shared_from_this();
    while (!exit_) {
      error_code ec;
      co_await exit_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return *exit_;
  }

  void abandon() override {
    error_code ec;
    out_.close(ec);
    err_.close(ec);
  }

 private:
  static asio::awaitable<void> watch_pidfd(std::shared_ptr<LinuxChild> self) {
    error_code ec;
    co_await self->pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      self->pidfd_.close(ec);
      self->reap_on_thread();
      co_return;
    }
    siginfo_t info{};
    int r;
    do
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self->pidfd_.native_handle()), &info,
                   WEXITED);
    while (r != 0 && errno == EINTR);
    self->exited(exit_from(r, info));
    self->pidfd_.close(ec);
  }

  // Without a usable process descriptor a thread of its own waits for this one child.
  void reap_on_thread() {
    try {
      std::thread([self = shared_from_this()] {
        siginfo_t info{};
        int r;
        do r = ::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED);
        while (r != 0 && errno == EINTR);
        asio::post(self->ex_, [self, result = exit_from(r, info)] { self->exited(result); });
      }).detach();
    } catch (const std::system_error& e) {
      exited(std::unexpected(os_error_text(e.code().value())));
    }
  }

  void exited(std::expected<ChildExit, std::string> result) {
    exit_ = std::move(result);
    exit_signal_.cancel();
  }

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
        data.append(chunk.get(), n);
      } catch (const std::bad_alloc&) {
        stored = false;
      }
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
  std::optional<std::expected<ChildExit, std::string>> exit_;
  bool err_done_ = false;
  Bytes err_result_;
};

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::string> start_child(const ChildSpec& spec,
                                                                      const asio::any_io_executor& strand) {
  if (spec_has_nul(spec)) return std::unexpected(kNul);
  if (spec.program.empty() || spec.program.back() == '/') return std::unexpected(kNoFileName);

  // Everything the child needs is built here, before it exists.
  const std::vector<std::string> env = child_environment(spec.env);
  std::string program = spec.program;
  if (program.find('/') == std::string::npos) {
    auto found = find_executable(program, env_value(env, "PATH"));
    if (!found) return std::unexpected(kNotFound);
    program = std::move(*found);
  }
  const std::vector<char*> argv = pointers(spec.program, spec.args);
  const std::vector<char*> envp = pointers({}, env);

  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
  out.read = fds[0];
  out.write = above_standard(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
  err.read = fds[0];
  err.write = above_standard(fds[1]);
  Pipe null_input;
  null_input.read = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.write < 0 || err.write < 0 || null_input.read < 0) return std::unexpected(last_os_error_text());

  ChildStart start{program.c_str(), argv.data(), envp.data(), spec.cwd ? spec.cwd->c_str() : nullptr,
                   null_input.read, out.write,   err.write};
  // The child runs on a stack of its own while this thread waits for its exec (as vfork does);
  // all signals stay blocked until it has reset their dispositions.
  constexpr std::size_t kStack = 64 * 1024;
  const auto stack = std::make_unique_for_overwrite<std::max_align_t[]>(kStack / sizeof(std::max_align_t));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_main, reinterpret_cast<char*>(stack.get()) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(os_error_text(clone_error));
  if (start.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(start.error));
  }
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));

  const int pidfd = ::pidfd_open(pid, 0);
  auto child = std::make_shared<LinuxChild>(strand, pid, std::exchange(out.read, -1),
                                            std::exchange(err.read, -1), pidfd);
  child->watch();
  return child;
}

std::optional<std::string> find_executable(std::string_view name, std::string_view search_path) {
  if (has_nul(name)) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = !name.empty() && name.front() == '/' ? std::string(name) : join_path(dir, name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace velmora::platform
