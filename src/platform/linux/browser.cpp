#include "platform/browser.h"

#include "platform/error.h"
#include "platform/linux/spawn.h"

namespace velmora::platform {

namespace {

constexpr const char* kUrlHandler = "xdg-open";

}  // namespace

std::expected<void, std::string> start_url_handler(const std::string& address) {
  // No command interpreter: the address is one argument whatever characters it holds. The
  // handler and the browser it starts get the signal state of a fresh program and none of our
  // descriptors (a sign-in listener among them).
  Launch launch{{kUrlHandler, address}, Environment::current(), std::nullopt};
  if (holds_nul(launch)) return std::unexpected(os_error_text(EINVAL));
  auto started = spawn(launch, search_path_candidates(kUrlHandler, launch.env.get("PATH")), Stdio{});
  if (!started) return std::unexpected(os_error_text(started.error()));
  // Not waited for, but reaped when it ends so that no zombie is left behind. Without a thread the
  // ended handler stays a zombie; the browser still opens.
  (void)reap_in_background(started->pid, nullptr);
  return {};
}

std::expected<void, std::string> open_browser(const std::string& address) {
  auto started = start_url_handler(address);
  if (!started) return std::unexpected("не удалось открыть браузер: " + started.error());
  return {};
}

}  // namespace velmora::platform
