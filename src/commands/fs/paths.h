#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/memory_guard.h"

namespace velmora::fs {

// "HOME", else "USERPROFILE", as set (an empty value counts); a system string, maybe not UTF-8.
std::optional<std::string> home_dir();

// A leading "~" becomes the home: "~/notes.txt" and "~\notes.txt" give "<home>/notes.txt".
// Any other text, and any text when no home is known, stays as it is.
std::string expand_tilde(std::string_view path);

// The error form of the file tools: the path as text, ": ", the cause.
std::string path_error(std::string_view path, std::string_view cause);

// An answer built whole from what was read at `path` (its text, bytes or listing); running out of
// memory on the way fails like the read itself: "{expanded path}: out of memory".
template <class Build>
std::invoke_result_t<Build&> build_large(std::string_view path, Build&& build) {
  return util::unless_out_of_memory(build, [&] {
    return std::invoke_result_t<Build&>(std::unexpect, path_error(expand_tilde(path), util::kOutOfMemory));
  });
}

}  // namespace velmora::fs
