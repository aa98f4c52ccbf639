#pragma once

#include <boost/asio/use_future.hpp>

#include <string_view>

#include "commands/page/registry.h"
#include "support/fake_app.h"
#include "support/sync.h"
#include "util/asio.h"

namespace velmora::testing {

// Runs the page's task command `name` with a JSON argument object and waits for its answer. The
// arguments pass through their text, so numbers arrive typed as the page's parsed calls have them.
inline host::Answer call_command(std::string_view name, const nlohmann::json& args) {
  FakeApp app;
  const page::Command* command = page::find_command(name);
  if (!command || !command->task) return std::unexpected("no task command " + std::string(name));
  const host::Payload payload = nlohmann::json::parse(args.dump());
  const page::Args decoded(name, payload);
  return run_sync(command->task(decoded, app));
}

}  // namespace velmora::testing
