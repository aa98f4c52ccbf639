#pragma once

// Threads that cannot be started: the system's thread or memory limit fails the call or the
// session that needed the thread, with an error text, instead of ending the program.

#include <expected>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora::util {

// "cannot start a thread: " and the system's text for `code` ("Resource temporarily unavailable
// (os error 11)"). The first failure after a start that worked is logged as a warning, once.
std::string thread_start_failure(int code);
// Notes a start that worked, so that the next failure is logged again.
void thread_started();

// What a job on the blocking pool throws into its task when no thread could be started for it;
// what() is the text of thread_start_failure.
class ThreadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts a detached thread that runs `body`; the error is the text of thread_start_failure.
std::expected<void, std::string> start_thread(std::move_only_function<void()> body);

// For tests: while held, every thread start fails as one at the system's thread limit does.
void hold_thread_starts(bool held);
// The error code a start fails with now without trying (EAGAIN while held), else 0.
int held_thread_start();

}  // namespace velmora::util
