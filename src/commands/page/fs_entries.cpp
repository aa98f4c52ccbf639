/*
 * Implements the file system entries. Each one decodes its keys with its arg_lists tuple before
 * its first co_await and returns a decode error unchanged, since that error already names the key
 * and command. It then moves the decoded values into the fs tool and turns the outcome into JSON
 * text. Writes, mkdir and remove answer null on success through null_or_error; reads hand the tool
 * a callback that builds the answer from the data read.
 */
#include "commands/fs/file_tools.h"
#include "commands/fs/listing.h"
#include "commands/page/arg_lists.h"
#include "commands/page/entries.h"
#include "util/json_writer.h"
#include "util/record.h"

namespace velmora::page {

namespace {

// The error is copied out, since the result is held by const reference.
host::Answer null_or_error(const fs::Result<void>& done) {
  if (!done) return std::unexpected(done.error());
  return null_answer();
}

}  // namespace

asio::awaitable<host::Answer> entry_fs_read_text(const Args& args, host::AppHandle&) {
  // Decoding finishes before the first co_await, so args is not read after the coroutine suspends.
  auto decoded = decode(args, arg_lists::fs_read_text);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path] = std::move(*decoded);
  co_return co_await fs::fs_read_text(
      std::move(path), [](std::string& text) -> host::Answer { return util::json_string(text); });
}

asio::awaitable<host::Answer> entry_fs_write_text(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_write_text);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path, content] = std::move(*decoded);
  // content is moved into the write, and the entry answers null only when the write's result holds
  // no error.
  co_return null_or_error(co_await fs::fs_write_text(std::move(path), std::move(content)));
}

asio::awaitable<host::Answer> entry_fs_read_bytes(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_read_bytes);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path] = std::move(*decoded);
  co_return co_await fs::fs_read_bytes(std::move(path), [](std::string& bytes) -> host::Answer {
    // Refused before the array is built: it takes up to four times the file's size.
    if (const std::size_t size = fs::byte_array_json_size(bytes); size > host::kMaxAnswerBytes)
      return std::unexpected(host::answer_too_large(size));
    return fs::byte_array_json(bytes);
  });
}

asio::awaitable<host::Answer> entry_fs_write_bytes(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_write_bytes);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path, data] = std::move(*decoded);
  co_return null_or_error(co_await fs::fs_write_bytes(std::move(path), std::move(data)));
}

asio::awaitable<host::Answer> entry_fs_list(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_list);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path] = std::move(*decoded);
  co_return co_await fs::fs_list(std::move(path), [](std::vector<fs::FileEntry>& entries) -> host::Answer {
    // Sizes the writer at 160 bytes per entry plus 2, so a listing of 10 entries asks for 1602
    // bytes up front.
    util::JsonWriter w(entries.size() * 160 + 2);
    util::write_records<fs::FileEntry>(w, entries);
    return w.take();
  });
}

asio::awaitable<host::Answer> entry_fs_stat(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_stat);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path] = std::move(*decoded);
  co_return co_await fs::fs_stat(std::move(path), [](fs::FileStat& stat) -> host::Answer {
    util::JsonWriter w;
    util::write_record(w, stat);
    return w.take();
  });
}

asio::awaitable<host::Answer> entry_fs_mkdir(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_mkdir);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path, recursive] = std::move(*decoded);
  // recursive was decoded as Required<bool>, so it is always present here.
  co_return null_or_error(co_await fs::fs_mkdir(std::move(path), recursive));
}

asio::awaitable<host::Answer> entry_fs_remove(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_remove);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path, recursive] = std::move(*decoded);
  co_return null_or_error(co_await fs::fs_remove(std::move(path), recursive));
}

asio::awaitable<host::Answer> entry_fs_exists(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::fs_exists);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [path] = std::move(*decoded);
  // The answer is the bare JSON literal true or false, never null.
  co_return std::string(co_await fs::fs_exists(std::move(path)) ? "true" : "false");
}

asio::awaitable<host::Answer> entry_fs_home(const Args& args, host::AppHandle&) {
  (void)args;
  auto home = fs::fs_home();
  if (!home) co_return std::unexpected(std::move(home.error()));
  co_return util::json_string(*home);
}

}  // namespace velmora::page
