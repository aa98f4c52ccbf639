#pragma once

#include <new>
#include <string_view>
#include <type_traits>

namespace velmora::util {

inline constexpr std::string_view kOutOfMemory = "out of memory";

// What `build` makes, or what `fallback` makes when building runs out of memory: a result too
// large to hold fails its call instead of ending the program.
template <class Build, class Fallback>
std::invoke_result_t<Build&> unless_out_of_memory(Build&& build, Fallback&& fallback) {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return fallback();
  }
}

}  // namespace velmora::util
