#include "platform/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/error.h"

extern char** environ;

namespace velmora::platform {

namespace {

constexpr const char* kUrlHandler = "xdg-open";

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // Our sockets (a sign-in listener among them) must not live on in the browser.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    // The handler and the browser it starts get the signal state of a fresh program, not our
    // ignored SIGPIPE or a worker thread's mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::expected<void, std::string> start_url_handler(const std::string& address) {
  std::string program = kUrlHandler;
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const SpawnSettings settings;
  pid_t pid = 0;
  // No command interpreter: the address is one argument whatever characters it holds.
  const int error = ::posix_spawnp(&pid, kUrlHandler, settings.actions(), settings.attr(), argv, environ);
  if (error != 0) return std::unexpected(os_error_text(error));
  // Not waited for, but reaped when it ends so that no zombie is left behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended handler stays a zombie; the browser still opens.
  }
  return {};
}

std::expected<void, std::string> open_browser(const std::string& address) {
  auto started = start_url_handler(address);
  if (!started) return std::unexpected("не удалось открыть браузер: " + started.error());
  return {};
}

}  // namespace velmora::platform
