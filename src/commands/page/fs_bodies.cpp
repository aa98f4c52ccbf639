#include "commands/fs/file_tools.h"
#include "commands/fs/listing.h"
#include "commands/page/bodies.h"
#include "platform/memory.h"
#include "util/json_writer.h"
#include "util/record.h"

namespace velmora::page::body {

namespace {

// The page reads a file's text only for the files view's preview, which asks only for files whose
// status says they are below a decimal million bytes: a device, or a file that grows meanwhile, is
// cut off there instead of read up to the answer limit.
constexpr std::uint64_t kPreviewBytes = 1'000'000;

// The longest text and the most bytes whose answers can fit the page: "" around the one, and at
// least a digit and a comma for each of the other. The text becomes its answer as it is read.
constexpr fs::ReadLimit kTextLimit{host::kMaxAnswerBytes - 2, kPreviewBytes};
constexpr fs::ReadLimit kBytesLimit{host::kMaxAnswerBytes / 2};

}  // namespace

asio::awaitable<host::Answer> fs_read_text(std::string path) {
  auto make = [] { return fs::JsonText(0, host::kMaxAnswerBytes); };
  return fs::fs_read_text(std::move(path), kTextLimit, make, [](fs::JsonText& text) -> host::Answer {
    // Escapes take up to six times the text's size.
    if (!text.fits()) return std::unexpected(host::answer_too_large(text.size()));
    return text.take();
  });
}

asio::awaitable<host::Answer> fs_read_bytes(std::string path) {
  return fs::fs_read_bytes(std::move(path), kBytesLimit, [](std::string& bytes) -> host::Answer {
    // Refused before the array is built: it takes up to four times the file's size.
    if (const std::size_t size = fs::byte_array_json_size(bytes); size > host::kMaxAnswerBytes)
      return std::unexpected(host::answer_too_large(size));
    return fs::byte_array_json(bytes);
  });
}

asio::awaitable<host::Answer> fs_list(std::string path) {
  return fs::fs_list(std::move(path), [](std::vector<fs::FileEntry>& entries) -> host::Answer {
    // Room for every entry's texts and the rest of its record, so that a long listing is
    // written without moving it to a larger buffer halfway.
    std::size_t room = 2;
    for (const auto& e : entries) room += e.name.size() + e.path.size() + 128;
    util::JsonWriter w(room);
    platform::prefer_large_pages(w.buffer().data(), w.buffer().capacity());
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
