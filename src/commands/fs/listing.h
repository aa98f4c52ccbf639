#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/fs/read_tool.h"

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

// The fields of FileStat in their order, for both writers (util/record.h).
template <class Field>
void visit_fields(const FileStat& s, Field&& field) {
  field("path", s.path);
  field("is_dir", s.is_dir);
  field("is_file", s.is_file);
  field("is_symlink", s.is_symlink);
  field("size", s.size);
  field("modified_ms", s.modified_ms);
  field("readonly", s.readonly);
}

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

template <class Field>
void visit_fields(const FileEntry& e, Field&& field) {
  field("name", e.name);
  field("path", e.path);
  field("is_dir", e.is_dir);
  field("is_file", e.is_file);
  field("is_symlink", e.is_symlink);
  field("size", e.size);
  field("modified_ms", e.modified_ms);
}

// The blocking steps of fs_list and fs_stat, for a path already expanded. A listing's entries
// are sorted by sort_file_entries; it fails with "<path>: <cause>" when the directory cannot be
// opened, with the cause alone when reading a further entry fails. A status fails with
// "<path>: <cause>" when the followed query fails; the unfollowed one never fails the call.
std::expected<std::vector<FileEntry>, std::string> list_entries(const std::string& target);
std::expected<FileStat, std::string> stat_file(const std::string& target);

// The directory's entries, answered by `write(std::vector<FileEntry>&)` (read_tool.h).
template <class Write>
auto fs_list(std::string path, Write write) {
  return read_tool(std::move(path), list_entries, std::move(write));
}
inline auto fs_list(std::string path) { return fs_list(std::move(path), kKeepValue); }
// The entry's status, answered by `write(FileStat&)`.
template <class Write>
auto fs_stat(std::string path, Write write) {
  return read_tool(std::move(path), stat_file, std::move(write));
}
inline auto fs_stat(std::string path) { return fs_stat(std::move(path), kKeepValue); }

// Milliseconds since 1970, rounded down; none before 1970.
std::optional<std::int64_t> to_unix_ms(std::int64_t seconds, std::uint32_t nanoseconds);

// Directories first, then by full Unicode lower-cased name compared as UTF-8 bytes; stable.
void sort_file_entries(std::vector<FileEntry>& entries);

}  // namespace velmora::fs
