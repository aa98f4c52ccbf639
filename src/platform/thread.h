#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace velmora::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end.
// The error is "cannot start a thread: " and the system's text.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::move_only_function<void()> body);

}  // namespace velmora::platform
