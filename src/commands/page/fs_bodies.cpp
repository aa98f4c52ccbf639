#include "commands/fs/file_tools.h"
#include "commands/fs/listing.h"
#include "commands/page/bodies.h"
#include "util/json_writer.h"
#include "util/record.h"

namespace velmora::page::body {

asio::awaitable<host::Answer> fs_read_text(std::string path) {
  return fs::fs_read_text_json(std::move(path), 0,
                               [](std::string& literal) -> host::Answer { return std::move(literal); });
}

asio::awaitable<host::Answer> fs_read_bytes(std::string path) {
  return fs::fs_read_bytes(std::move(path), [](std::string& bytes) -> host::Answer {
    // Refused before the array is built: it takes up to four times the file's size.
    if (const std::size_t size = fs::byte_array_json_size(bytes); size > host::kMaxAnswerBytes)
      return std::unexpected(host::answer_too_large(size));
    return fs::byte_array_json(bytes);
  });
}

asio::awaitable<host::Answer> fs_list(std::string path) {
  return fs::fs_list(std::move(path), [](std::vector<fs::FileEntry>& entries) -> host::Answer {
    util::JsonWriter w(entries.size() * 160 + 2);
    util::write_records<fs::FileEntry>(w, entries);
    return w.take();
  });
}

asio::awaitable<host::Answer> fs_stat(std::string path) {
  return fs::fs_stat(std::move(path), [](fs::FileStat& stat) -> host::Answer {
    util::JsonWriter w;
    util::write_record(w, stat);
    return w.take();
  });
}

asio::awaitable<host::Answer> fs_exists(std::string path) {
  co_return std::string(co_await fs::fs_exists(std::move(path)) ? "true" : "false");
}

host::Answer fs_home() {
  auto home = fs::fs_home();
  if (!home) return std::unexpected(std::move(home.error()));
  return util::json_string(*home);
}

}  // namespace velmora::page::body
