#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::fs {

// "HOME", else "USERPROFILE", as set (an empty value counts); a system string, maybe not UTF-8.
std::optional<std::string> home_dir();

// A leading "~" becomes the home: "~/notes.txt" and "~\notes.txt" give "<home>/notes.txt".
// Any other text, and any text when no home is known, stays as it is.
std::string expand_tilde(std::string_view path);

// The error form of the file tools: the path as text, ": ", the cause.
std::string path_error(std::string_view path, std::string_view cause);

}  // namespace velmora::fs
