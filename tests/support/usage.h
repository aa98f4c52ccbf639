#pragma once

// What this process holds of the system's resources, for tests that check that work gives back
// what it took.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

struct Usage {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t children = 0;  // running or waiting to be reaped
  std::size_t resident_kb = 0;

  std::string text() const {
    std::ostringstream out;
    out << descriptors << " descriptors, " << threads << " threads, " << children << " children, "
        << resident_kb / 1024 << " MiB resident";
    return out.str();
  }
};

inline std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

inline Usage usage_now() {
  Usage u;
  u.descriptors = entries("/proc/self/fd") - 1;  // less the listing's own
  u.threads = entries("/proc/self/task");
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid …": the name may hold blanks and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == me) ++u.children;
  }
  // Free memory that the allocator still holds (its per-thread arenas) goes back to the system
  // first: what stays resident is memory in use, and a leak shows as growth.
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  u.resident_kb = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  return u;
}

// The most memory the process has held so far, in bytes.
inline std::size_t peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// Whether a build with a sanitizer (whose allocator keeps freed memory) runs this test.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace velmora::testing
