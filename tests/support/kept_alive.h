#pragma once

#include <mutex>
#include <vector>

namespace velmora::testing {

// An object that must outlive its test, such as the application that a connection loop stopped
// by the test may still emit to before it notices: never freed, and kept reachable for the rest
// of the process, so that a leak check does not take it for lost memory.
template <class T>
T& kept_alive(T* object) {
  // Never destroyed either: the leak check runs after the process's static objects are gone.
  static std::mutex mutex;
  static auto* kept = new std::vector<const void*>;
  std::lock_guard lock(mutex);
  kept->push_back(object);
  return *object;
}

}  // namespace velmora::testing
