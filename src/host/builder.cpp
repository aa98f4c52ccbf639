#include "host/app.h"

#include <cstdio>
#include <cstdlib>

#include "host/gtk_parts.h"

namespace velmora::host {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  return *this;
}

void Application::run() {
  const int code = run_loop();
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks, the runtime link and the terminal readers end with the process; nothing waits for them.
  std::_Exit(code);
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(context::AppContext context) && {
  return detail::new_desktop_app(detail::AppParts{std::move(context), std::move(plugins_), std::move(states_),
                                                  std::move(handler_), std::move(setup_)});
}

}  // namespace velmora::host
