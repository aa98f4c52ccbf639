#pragma once

#include "context/assets.h"
#include "host/app.h"

namespace velmora::app {

// The program: logging, shared state, the application and its event loop. Never returns.
[[noreturn]] void run();

// What `run` starts the program with: the embedded page, the command registry and the hot-key
// handler. Test programs start the same assembly with a page and handlers of their own.
struct RunOptions {
  context::AssetTable assets;
  host::InvokeHandler commands;
  host::ShortcutHandler shortcut_handler;
};
[[noreturn]] void run_with(RunOptions options);

}  // namespace velmora::app
