#pragma once

namespace velmora {

// The program: logging, shared state, the application and its event loop. Never returns.
[[noreturn]] void run();

}  // namespace velmora
