#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/tasks.h"

namespace velmora::fs {

// One entry, links followed except for `is_symlink`.
struct FileStat {
  std::string path;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
  bool readonly = false;
};

// One entry of a listing, as the entry itself is (links never followed).
struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
};

// The directory's entries sorted by sort_file_entries; "<path>: <cause>" when it cannot be
// opened, the cause alone when reading a further entry fails.
asio::awaitable<std::expected<std::vector<FileEntry>, std::string>> fs_list(std::string path);
// "<path>: <cause>" when the followed query fails; the unfollowed one never fails the call.
asio::awaitable<std::expected<FileStat, std::string>> fs_stat(std::string path);

// Milliseconds since 1970, rounded down; none before 1970.
std::optional<std::int64_t> to_unix_ms(std::int64_t seconds, std::uint32_t nanoseconds);

// Directories first, then by full Unicode lower-cased name compared as UTF-8 bytes; stable.
void sort_file_entries(std::vector<FileEntry>& entries);

// Generic JSON values (keys sorted) for the remote dispatcher.
nlohmann::json file_stat_to_json(const FileStat& stat);
nlohmann::json file_entries_to_json(std::vector<FileEntry> entries);

}  // namespace velmora::fs
