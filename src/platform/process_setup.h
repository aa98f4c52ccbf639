#pragma once

namespace velmora::platform {

// Process-wide settings made once at start-up: a write to a closed pipe or socket is an error
// value, not a signal that ends the program; and the allocator's settings (tune_allocator).
void prepare_process();

// Large blocks (whole files, long answers) go back to the system when they are freed, so that the
// program's memory comes back after large work instead of staying with the thread that used it.
void tune_allocator();

}  // namespace velmora::platform
