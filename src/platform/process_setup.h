#pragma once

namespace velmora::platform {

// Process-wide settings made once at start-up: a write to a closed pipe or socket is an error
// value, not a signal that ends the program.
void prepare_process();

}  // namespace velmora::platform
