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
#include <type_traits>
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
struct ReadLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::uint64_t said_below = 0;
};
inline constexpr std::chrono::milliseconds kFifoWaitLimit{10'000};

// Takes a text file's content as it is read (read_text_at).
class TextSink {
 public:
  // Once the file is open: the size it says it has (0 for devices and FIFOs).
  virtual void opened(std::uint64_t said_size) = 0;
  // The next piece of the text: well-formed UTF-8, cut between two characters.
  virtual void text(std::string_view piece) = 0;

 protected:
  ~TextSink() = default;
};

// The blocking steps of the two reads, for a path already expanded; a failure is the whole text
// ("<path>: <cause>"). Without `may_wait` a FIFO is left for the lane of waits (none). The text
// goes to `sink` piece by piece as it is read, each checked to be well-formed UTF-8; a text that is
// not fails once the file has been read to its end, so that the read's own failures come first.
std::optional<Result<void>> read_text_at(const std::string& target, const ReadLimit& limit, bool may_wait,
                                         TextSink& sink);
std::optional<Result<std::string>> read_bytes_at(const std::string& target, const ReadLimit& limit,
                                                 bool may_wait);

// The file's text as the TextSink that `make()` gives (a fresh one for each try at the read) takes
// it, answered by `write(sink)` (read_tool.h).
template <class Make, class Write>
auto fs_read_text(std::string path, ReadLimit limit, Make make, Write write) {
  using Sink = std::invoke_result_t<Make&>;
  auto read = [limit, make](const std::string& target, bool may_wait) mutable -> std::optional<Result<Sink>> {
    Sink sink = make();
    auto done = read_text_at(target, limit, may_wait, sink);
    if (!done) return std::nullopt;
    if (!*done) return std::unexpected(std::move(done->error()));
    return std::optional<Result<Sink>>(std::move(sink));
  };
  return read_tool(std::move(path), read, std::move(write));
}

// The text as it is.
class PlainText final : public TextSink {
 public:
  void opened(std::uint64_t said_size) override;
  void text(std::string_view piece) override { text_ += piece; }
  std::string& value() { return text_; }

 private:
  std::string text_;
};

inline asio::awaitable<Result<std::string>> fs_read_text(std::string path, ReadLimit limit = {}) {
  return fs_read_text(
      std::move(path), limit, [] { return PlainText(); },
      [](PlainText& text) { return Result<std::string>(std::move(text.value())); });
}

// The text as one JSON string literal, written as it is read after `before` bytes of its buffer
// (kept for the caller's own head) for as long as it takes at most `most` bytes; past that its
// length is only counted.
class JsonText final : public TextSink {
 public:
  JsonText(std::size_t before, std::size_t most);
  void opened(std::uint64_t said_size) override;
  void text(std::string_view piece) override;
  // The literal's length, both quotes included.
  std::size_t size() const { return size_; }
  bool fits() const { return size_ <= most_; }
  // The buffer with the whole literal after the `before` bytes, once it fits.
  std::string take();

 private:
  std::string out_;
  std::size_t before_, most_;
  std::size_t size_ = 2;
};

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
