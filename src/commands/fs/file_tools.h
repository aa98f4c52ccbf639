#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/fs/read_tool.h"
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

// The blocking steps of the two reads, for a path already expanded; a failure is the whole text
// ("<path>: <cause>").
Result<std::string> read_text_at(const std::string& target);
Result<std::string> read_bytes_at(const std::string& target);

// The file's text, well-formed UTF-8 as it is, answered by `write(std::string&)` (read_tool.h).
template <class Write>
auto fs_read_text(std::string path, Write write) {
  return read_tool(std::move(path), read_text_at, std::move(write));
}
inline asio::awaitable<Result<std::string>> fs_read_text(std::string path) {
  return fs_read_text(std::move(path), kKeepValue);
}
// The blocking step of a read whose answer is the text's JSON string literal: it is escaped where
// it was read, after `head` bytes left free for what the answer puts before it.
Result<std::string> read_text_json_at(const std::string& target, std::size_t head);
// The file's text as its JSON string literal after `head` free bytes, answered by
// `write(std::string&)`: one copy of the file's bytes, checked once and escaped in place.
template <class Write>
auto fs_read_text_json(std::string path, std::size_t head, Write write) {
  auto read = [head](const std::string& target) { return read_text_json_at(target, head); };
  return read_tool(std::move(path), std::move(read), std::move(write));
}
// The file's bytes, unchanged, answered by `write(std::string&)`.
template <class Write>
auto fs_read_bytes(std::string path, Write write) {
  return read_tool(std::move(path), read_bytes_at, std::move(write));
}
inline asio::awaitable<Result<std::string>> fs_read_bytes(std::string path) {
  return fs_read_bytes(std::move(path), kKeepValue);
}
// Creates missing parent directories ("mkdir <parent>: <cause>" when that fails), then writes.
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
