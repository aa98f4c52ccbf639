#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmora::testing {

using namespace std::chrono_literals;

// eventually() at a pace that suits conditions read from the display or other programs. The
// deadline only ends a wait that failed: it leaves room for the sanitizer build's program to show
// its window on a loaded two-core machine, which can take longer than 20 s.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  return eventually(done, timeout, 10ms);
}

// A virtual X display of its own (DISPLAY is set for this process), optionally with a window
// manager and a system tray.
class XSession {
 public:
  struct Options {
    bool window_manager = false;
    bool tray = false;
    bool fast_auto_repeat = false;  // a held key repeats after 100 ms
  };
  explicit XSession(Options options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

 private:
  std::vector<int> pids_;
};

// A program started with pipes; its output lines are collected as they come.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The first line (from the start) of standard output, or of standard error, that matches. As with
  // wait_until(), a deadline only ends a wait that failed: it leaves the sanitizer build room on a
  // loaded two-core machine.
  std::optional<std::string> wait_out(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout = 60s);
  std::optional<std::string> wait_err(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout = 60s);
  // The first "report" line whose JSON matches.
  std::optional<nlohmann::json> wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout = 60s);
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  void write_line(const std::string& line);
  // The exit code; none when the program is still running at the timeout or ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s);
  int pid() const { return pid_; }

 private:
  struct Stream {
    std::vector<std::string> lines;
    bool closed = false;
  };
  std::optional<std::string> wait_line(Stream& stream, const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout);
  void read_into(int fd, Stream& stream);

  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Stream out_, err_;
  std::thread out_reader_, err_reader_;
};

// Runs a command line through the shell; its standard output, trimmed. `status` gets the exit code.
std::string sh(const std::string& command, int* status = nullptr);

// The program's main window, once it shows (an expectation fails, with the program's standard error,
// when it does not).
std::string wait_main_window(Program& app);

// Visible top-level windows named exactly `title`.
std::vector<std::string> visible_windows(const std::string& title);
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry window_geometry(const std::string& window);
// "srgb(r,g,b)" of one pixel of a screenshot of the window.
std::string window_pixel(const std::string& window, int x, int y, const std::string& save_as = {});

// How many pixels of a screenshot of the window, within `region`, have exactly `colour`
// ("srgb(r,g,b)"), or come within `fuzz` per cent of it; the screenshot is kept as `save_as` when
// that is given.
int count_pixels(const std::string& window, const std::string& colour, const Geometry& region,
                 const std::string& save_as = {}, int fuzz = 0);

// Types text into the focused field of the window, then presses the keys (xdotool key names).
void type_into(const std::string& window, const std::string& text, const std::string& keys = {});

// A fresh set of the application's folders, as the program's environment names them.
struct AppFolders {
  TempDir root;
  std::map<std::string, std::string> env() const;
};

}  // namespace velmora::testing
