/*
 * Starts the program. Process setup and logging come first, then the runtime client and the shared
 * state. The application context is then built on a thread with an 8 MiB stack and moved out of a
 * shared slot.
 */
#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "commands/pty/pty_state.h"
#include "context/app_context.h"
#include "host/state.h"
#include "lib/logging.h"
#include "platform/process_setup.h"
#include "platform/thread.h"
#include "wsclient/runtime.h"

namespace velmora {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

void run() {
  platform::prepare_process();
  log::init_from_env();

  wsclient::Runtime runtime(wsclient::service_ws_url());

  host::StateMap states;
  // StateMap keeps one value per type, so each manage here must name a distinct type.
  states.manage(pty::PtyState{});
  states.manage(runtime);

  // The slot is shared with the thread body, which fills it; an empty slot once the call returns
  // aborts the program.
  auto slot = std::make_shared<std::optional<context::AppContext>>();
  auto started = platform::run_on_thread_with_stack(
      kContextThreadStack,
      [assets = context::embedded_assets(), slot]() mutable { context::context_thread_body(assets, slot); });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!slot->has_value()) std::abort();
  context::AppContext app_context = std::move(**slot);

  std::exit(0);
}

}  // namespace velmora
