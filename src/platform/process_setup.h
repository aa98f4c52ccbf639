#pragma once

namespace velmora::platform {

// Process-wide settings made once at start-up, before any thread starts: a write to a closed pipe
// or socket is an error value, not a signal that ends the program; and one heap for every thread,
// so that memory freed after large work serves the next instead of staying with the thread that
// used it.
void prepare_process();

}  // namespace velmora::platform
