#pragma once

// How this platform starts and reaps programs: one core for the child processes with pipes, the
// programs on a terminal and the URL handler. Each caller applies its own lookup rule and
// descriptor map; the core starts the program as a fresh one (default signal dispositions, an
// empty signal mask, only the standard descriptors), reports the cause of a failed start, and
// collects the end of every program it started.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/exit_status.h"
#include "platform/owned_fd.h"

namespace velmora::platform {

// This process's environment as "NAME=value" entries, with variables set on top.
class Environment {
 public:
  // Ours, as it is now.
  static Environment current();
  // Replaces the entry of the same name (names are case-sensitive) or adds one at the end; in
  // constant time, so that many variables are set in linear time.
  void set(std::string_view name, std::string_view value);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  // The first entry of a name that holds "=" is found by looking through them all.
  std::optional<std::size_t> find(std::string_view name) const;

  std::vector<std::string> entries_;
  // The first entry of each name, the name being the text before the entry's first "=".
  std::unordered_map<std::string, std::size_t> index_;
};

// What a program is started with.
struct Launch {
  std::vector<std::string> argv;  // its own name first
  Environment env;
  std::optional<std::string> cwd;  // none: the working directory of this process
};

// Whether any text of the launch holds a NUL byte, which no program can be handed.
bool holds_nul(const Launch& launch);

// The lookup rule of a command interpreter: a program name with "/" is tried as it is, any other
// in each directory of `search_path` in turn ("/bin:/usr/bin" when there is none), an empty
// directory meaning the working directory.
std::vector<std::string> search_path_candidates(std::string_view program,
                                                std::optional<std::string_view> search_path);

// Where the child's standard descriptors come from. Each of the three from a descriptor of ours,
// or all three from `terminal`, the program side of a terminal, which then becomes the controlling
// terminal of a new session; -1 leaves the child ours. Every descriptor given is above the
// standard three (move_above_standard).
struct Stdio {
  int in = -1, out = -1, err = -1;
  int terminal = -1;
};

struct Spawned {
  int pid = -1;
  OwnedFd pidfd;  // empty where the system offers no process descriptor
};

// Starts the program from the first of `candidates` that the system executes, trying the next one
// while a candidate is missing or not executable. Returns once the program runs (or has failed to
// start); the error is the system's code of the failed step, EACCES when a candidate was found but
// denied. A program that failed to start is reaped here; one that started must be reaped.
std::expected<Spawned, int> spawn(const Launch& launch, const std::vector<std::string>& candidates,
                                  const Stdio& stdio);

// `fd` itself, or a close-on-exec copy of it above the standard three with `fd` closed.
std::expected<OwnedFd, int> move_above_standard(OwnedFd fd);

// The reaper, for children of this process: waits for the end of `pid` and collects it.
std::expected<ExitStatus, int> reap(int pid);
// The end of `pid` without reaping it (its id stays taken) and without waiting: none while it runs.
std::expected<std::optional<ExitStatus>, int> peek_if_ended(int pid);
// Reaps `pid` on a thread of its own and hands the end to `ended` there (when given). The error
// is "cannot start a thread: …"; the child is then not reaped.
std::expected<void, std::string> reap_in_background(
    int pid, std::move_only_function<void(std::expected<ExitStatus, int>)> ended);

}  // namespace velmora::platform
