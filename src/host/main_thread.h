#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace velmora::host {

// Runs `task` on the main thread's event loop, after the tasks posted before it. Callable from
// any thread, also before the loop runs: tasks then wait for it.
void post_to_main(std::move_only_function<void()> task);

// True on the thread that built the application (the event loop's thread).
bool on_main_thread();
void set_main_thread();

// Runs `fn` on the main thread and waits for its result (at once when already there).
template <class F>
std::invoke_result_t<F&> run_on_main(F fn) {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  std::promise<R> promise;
  auto future = promise.get_future();
  post_to_main([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise.set_value();
    } else {
      promise.set_value(fn());
    }
  });
  return future.get();
}

}  // namespace velmora::host
