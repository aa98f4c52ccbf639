#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/fs/read_tool.h"
#include "platform/file_system.h"
#include "util/tasks.h"

// The file tools. Each takes the path as the caller gave it, expands a leading "~" and answers
// the exact error text ("<expanded path>: <cause>"); file-system work runs on the blocking pool.
namespace velmora::fs {

template <class T>
using Result = std::expected<T, std::string>;

// The home directory as text; "HOME/USERPROFILE not set" when there is none.
Result<std::string> fs_home();
// True when the entry exists, links followed; never fails.
asio::awaitable<bool> fs_exists(std::string path);

// How much of a file a read takes, counted as it is read, whatever the file says its size is:
// past `max_bytes` it fails with "file too large for an answer: more than {max_bytes} bytes"; a
// file that says, when opened, that it is smaller than `said_below` is read to at most one byte
// less ("more than {} bytes, though its size said {}"). A character device is read without
// waiting, a FIFO for at most kFifoWaitLimit in all ("timeout after {} ms waiting for the writer").
// `room` is left around the bytes in the buffer that the answer's writer gets, for a writer that
// makes its answer where they were read; it does not count.
struct ReadLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::uint64_t said_below = 0;
  platform::ReadRoom room{};
};
inline constexpr std::chrono::milliseconds kFifoWaitLimit{10'000};

// The blocking steps of the two reads, for a path already expanded; a failure is the whole text
// ("<path>: <cause>"). Without `may_wait` a FIFO is left for the lane of waits (none).
std::optional<Result<std::string>> read_text_at(const std::string& target, const ReadLimit& limit,
                                                bool may_wait);
std::optional<Result<std::string>> read_bytes_at(const std::string& target, const ReadLimit& limit,
                                                 bool may_wait);

// The file's text, well-formed UTF-8 as it is, after limit.room.before bytes of its buffer,
// answered by `write(std::string&)` (read_tool.h).
template <class Write>
auto fs_read_text(std::string path, ReadLimit limit, Write write) {
  auto read = [limit](const std::string& target, bool may_wait) {
    return read_text_at(target, limit, may_wait);
  };
  return read_tool(std::move(path), read, std::move(write));
}
inline asio::awaitable<Result<std::string>> fs_read_text(std::string path, ReadLimit limit = {}) {
  return fs_read_text(std::move(path), limit, kKeepValue);
}
// The file's bytes, unchanged, answered by `write(std::string&)`.
template <class Write>
auto fs_read_bytes(std::string path, ReadLimit limit, Write write) {
  auto read = [limit](const std::string& target, bool may_wait) {
    return read_bytes_at(target, limit, may_wait);
  };
  return read_tool(std::move(path), read, std::move(write));
}
inline asio::awaitable<Result<std::string>> fs_read_bytes(std::string path, ReadLimit limit = {}) {
  return fs_read_bytes(std::move(path), limit, kKeepValue);
}
// Creates missing parent directories ("mkdir <parent>: <cause>" when that fails), then writes; a
// FIFO's reader has kFifoWaitLimit in all to take it ("timeout after {} ms waiting for the reader").
asio::awaitable<Result<void>> fs_write_text(std::string path, std::string content);
asio::awaitable<Result<void>> fs_write_bytes(std::string path, std::vector<std::uint8_t> data);
asio::awaitable<Result<void>> fs_mkdir(std::string path, bool recursive);
asio::awaitable<Result<void>> fs_remove(std::string path, bool recursive);

// The two writers of a file's bytes, a JSON array of numbers: the page's, written directly into one
// reserved buffer, and the same array as a generic value for the service.
std::string byte_array_json(std::string_view bytes);
void append_byte_array_json(std::string& out, std::string_view bytes);
// The length of byte_array_json(bytes), without building it.
std::size_t byte_array_json_size(std::string_view bytes);
nlohmann::json byte_array_value(std::string_view bytes);

}  // namespace velmora::fs
