/*
 * Runs a function on a new thread with a requested stack size and waits for it to finish,
 * reporting only a failure to start it.
 */
#include "platform/thread.h"

#include <pthread.h>

#include "util/thread_start.h"

namespace velmora::platform {

namespace {

void* thread_entry(void* arg) {
  (*static_cast<std::move_only_function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::move_only_function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = util::held_thread_start();
  // The thread reads body from this frame, which the join below keeps alive until it returns.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(util::thread_start_failure(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace velmora::platform
