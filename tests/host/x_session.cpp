/*
 * Test harness for the X11 desktop tests. XSession starts a headless Xvfb display, and optionally
 * openbox and trayer, each in its own process group. It exports DISPLAY into this process and
 * stops them in reverse order when destroyed. Program spawns the program under test with piped
 * stdin, stdout and stderr. Its two reader threads collect output lines, and the wait_* calls
 * block on them under one mutex and condition variable. The free helpers shell out to xdotool and
 * ImageMagick to find windows, read geometry, sample or count pixels and type text. A Program
 * started after an XSession inherits its DISPLAY, because the child environment is copied from
 * environ at spawn time.
 */
#include "x_session.h"

#include "support/no_keyring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

// The test process's own environment, copied into every spawned helper and program.
extern char** environ;

namespace velmora::testing {

namespace {

// The pointers point into `strings`, so that vector must outlive the result. The trailing nullptr
// ends the list, as argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The key is the text before the first '='. Overridden keys and WAYLAND_DISPLAY are dropped, so a
// GTK child cannot pick a Wayland compositor over the Xvfb display. The overrides are then
// appended.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (overrides.contains(key) || key == "WAYLAND_DISPLAY") continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

// Starts a helper in a process group of its own, with its output discarded.
int spawn_quiet(std::vector<std::string> argv, int keep_fd = -1) {
  // Stdout and stderr go to /dev/null so chatty helpers cannot fill a pipe.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Xvfb is started with "-displayfd 3", so the pipe's write end must land on descriptor 3 in the
  // child.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child's pid its group id, which is what stop_group's kill(-pid)
  // relies on to reach the helper's own children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_strings(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Asks the whole group to stop and gives it five seconds before SIGKILL. In both cases the leader
// is reaped, so no zombie is left.
void stop_group(int pid) {
  kill(-pid, SIGTERM);
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

}  // namespace

// The pipe carries Xvfb's display number back through descriptor 3.
XSession::XSession(Options options) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> xvfb = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                   "1600x1000x24", "-nolisten",  "tcp", "-noreset"};
  // In X server terms, keys begin repeating after 100 ms and then repeat every 20 ms. This lets
  // the hot-key test reach an auto-repeat quickly.
  if (options.fast_auto_repeat) xvfb.insert(xvfb.end(), {"-ardelay", "100", "-arinterval", "20"});
  pids_.push_back(spawn_quiet(std::move(xvfb), fds[1]));
  // The parent closes its copy of the write end, so read returns EOF, not a hang, if Xvfb exits
  // before writing.
  close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  // Set in this process so sh() calls and later Program children inherit it.
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  if (options.window_manager) {
    pids_.push_back(spawn_quiet({"openbox"}));
    // The root property is set once openbox is managing windows; xprop prints "window id" only
    // when it is present.
    if (!wait_until(
            [] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }))
      throw std::runtime_error("openbox did not start");
  }
  if (options.tray) {
    pids_.push_back(spawn_quiet({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "false"}));
    // The tray is ready once trayer's window, titled "panel", is mapped.
    if (!wait_until([] { return !visible_windows("panel").empty(); }))
      throw std::runtime_error("trayer did not start");
  }
}

XSession::~XSession() {
  // Reverse order stops the tray and window manager before the display server they are connected
  // to.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_group(*it);
}

// O_CLOEXEC keeps the spare pipe ends out of the child. dup2 onto descriptors 0, 1 and 2 clears
// the flag on the copies the child does need.
Program::Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_strings(argv);
  auto env_strings = environment_with(env);
  auto envp = c_strings(env_strings);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends are closed, so the readers see EOF once every process
  // holding the write ends has gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  // Reader threads start only after a successful spawn, so a throw above leaves no thread to join.
  stdin_fd_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { read_into(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_into(fd, err_); });
}

// Without a status from wait_exit, the group is killed outright and the leader reaped. Otherwise
// the group is allowed up to 10 s to empty: kill(-pid, 0) fails once no member is left.
Program::~Program() {
  if (!status_) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  } else {
    // The web processes finish their work (local storage among it) after the program has gone.
    if (!wait_until([&] { return kill(-pid_, 0) != 0; }, 10s)) kill(-pid_, SIGKILL);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // The joins return once the pipes reach EOF, which is after every process in the group has
  // exited.
  out_reader_.join();
  err_reader_.join();
}

// Splits the stream at '\n' and stores each line without its newline, waking waiters line by line.
// At EOF an unterminated last line is still kept, and `closed` stops any wait that could no longer
// match.
void Program::read_into(int fd, Stream& stream) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      stream.lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) stream.lines.push_back(pending);
  stream.closed = true;
  cv_.notify_all();
}

// Lines received before the call count too. `checked` persists across wake-ups, so each line is
// tested once. `match` runs while mutex_ is held. The result is empty on timeout, or when the
// stream closes without a match.
std::optional<std::string> Program::wait_line(Stream& stream,
                                              const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (; checked < stream.lines.size(); ++checked) {
      if (match(stream.lines[checked])) {
        found = stream.lines[checked];
        return true;
      }
    }
    return stream.closed;
  });
  return found;
}

std::optional<std::string> Program::wait_out(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
  return wait_line(out_, match, timeout);
}

std::optional<std::string> Program::wait_err(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
  return wait_line(err_, match, timeout);
}

// Only "report <json>" lines are considered. Text that fails to parse is skipped rather than
// thrown on, because exceptions are disabled in parse.
std::optional<nlohmann::json> Program::wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  wait_out(
      [&](const std::string& line) {
        if (!line.starts_with("report ")) return false;
        auto value = nlohmann::json::parse(line.substr(7), nullptr, false);
        if (value.is_discarded() || !match(value)) return false;
        found = std::move(value);
        return true;
      },
      timeout);
  return found;
}

std::vector<std::string> Program::out_lines() const {
  std::lock_guard lock(mutex_);
  return out_.lines;
}

std::vector<std::string> Program::err_lines() const {
  std::lock_guard lock(mutex_);
  return err_.lines;
}

void Program::write_line(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(stdin_fd_, text.data(), text.size());
}

// The child is reaped once and its status cached, so repeated calls return the same answer. An
// exit(3) gives 3. A timeout or a death by signal gives nullopt.
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  if (!status_) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return std::nullopt;
    status_ = status;
  }
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

// Runs through /bin/sh and captures stdout only. Trailing newlines and spaces are trimmed, so "wc
// -l" output "2\n" compares equal to "2". A status of -1 means no normal exit.
std::string sh(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The title is anchored as a regular expression, so "VELMORA" matches only windows named exactly
// that.
std::vector<std::string> visible_windows(const std::string& title) {
  std::vector<std::string> ids;
  std::istringstream lines(sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// Returns the first visible match. On timeout it records a non-fatal failure showing the program's
// stderr and returns an empty string, which callers then assert on.
std::string wait_main_window(Program& app) {
  std::string window;
  EXPECT_TRUE(wait_until([&] {
    auto windows = visible_windows("VELMORA");
    if (windows.empty()) return false;
    window = windows.front();
    return true;
  })) << ::testing::PrintToString(app.err_lines());
  return window;
}

// Parses the KEY=value lines of xdotool's --shell output. A key that is absent leaves that field
// at Geometry's default.
Geometry window_geometry(const std::string& window) {
  Geometry g;
  std::istringstream lines(sh("xdotool getwindowgeometry --shell " + window));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Returns ImageMagick's text for one pixel, such as "srgb(11,13,18)". A shot is kept only when
// save_as is given.
std::string window_pixel(const std::string& window, int x, int y, const std::string& save_as) {
  TempDir dir;
  const std::string file = save_as.empty() ? (dir / "shot.png").string() : save_as;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  sh("import -window " + window + " png:" + file + " 2>/dev/null");
  return sh("convert " + file + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
            "}]' info: 2>/dev/null");
}

// Crops to the region, with +repage clearing the crop offset. Pixels within fuzz percent of the
// colour become white and all others black, so mean*w*h is the count of matches. A 300x300 region
// that is all accent gives 90000.
int count_pixels(const std::string& window, const std::string& colour, const Geometry& region,
                 const std::string& save_as, int fuzz) {
  TempDir dir;
  const std::string file = save_as.empty() ? (dir / "shot.png").string() : save_as;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  sh("import -window " + window + " png:" + file + " 2>/dev/null");
  const std::string crop = std::to_string(region.width) + "x" + std::to_string(region.height) + "+" +
                           std::to_string(region.x) + "+" + std::to_string(region.y);
  // Large counts come in exponent notation ("1.024e+06").
  return static_cast<int>(
      std::strtod(sh("convert " + file + " -crop " + crop + " +repage -fuzz " + std::to_string(fuzz) +
                     "% -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
                     "' -format '%[fx:round(mean*w*h)]' info: 2>/dev/null")
                      .c_str(),
                  nullptr));
}

void type_into(const std::string& window, const std::string& text, const std::string& keys) {
  // --sync waits until the window is active before typing, one key every 15 ms. The text is placed
  // inside single quotes as given.
  sh("xdotool windowactivate --sync " + window + " type --delay 15 '" + text + "'");
  if (!keys.empty()) sh("xdotool key --delay 50 " + keys);
}

// Each AppFolders root gives the program its own config, data and cache folders. GDK_BACKEND
// forces GTK onto the X display, and the bus address is replaced with kNoSessionBus.
std::map<std::string, std::string> AppFolders::env() const {
  return {{"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"GDK_BACKEND", "x11"},
          {"DBUS_SESSION_BUS_ADDRESS", kNoSessionBus}};
}

}  // namespace velmora::testing
