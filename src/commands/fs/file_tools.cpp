#include "commands/fs/file_tools.h"

#include <array>
#include <cstring>

#include "commands/fs/paths.h"
#include "platform/file_system.h"
#include "util/json_writer.h"
#include "util/tasks.h"
#include "util/utf8.h"

namespace velmora::fs {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::string_view as_chars(const std::string& data) { return data; }
std::string_view as_chars(const std::vector<std::uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

Result<void> write_with_parents(const std::string& target, std::string_view bytes) {
  if (auto parent = platform::parent_path(target); parent && !parent->empty()) {
    if (auto made = platform::create_dir_all(*parent); !made)
      return std::unexpected("mkdir " + path_error(*parent, made.error()));
  }
  if (auto written = platform::write_file(target, bytes); !written)
    return std::unexpected(path_error(target, written.error()));
  return {};
}

asio::awaitable<Result<void>> write_file_tool(std::string path, auto data) {
  auto step = [target = expand_tilde(path), data = std::move(data)] {
    return write_with_parents(target, as_chars(data));
  };
  co_return co_await util::run_step(std::move(step));
}

template <class T>
Result<T> with_path(const std::string& path, Result<T> r) {
  if (!r) return std::unexpected(path_error(path, r.error()));
  return r;
}

}  // namespace

Result<std::string> fs_home() {
  auto home = home_dir();
  if (!home) return std::unexpected("HOME/USERPROFILE not set");
  return util::to_utf8_lossy(*home);
}

asio::awaitable<bool> fs_exists(std::string path) {
  auto target = expand_tilde(path);
  auto step = [target]() -> Result<bool> { return platform::file_info(target, true).has_value(); };
  auto found = co_await util::run_step(std::move(step));
  co_return found.value_or(false);
}

Result<std::string> read_text_at(const std::string& target) {
  auto data = platform::read_file(target);
  if (!data) return std::unexpected(path_error(target, data.error()));
  if (!util::is_valid_utf8(*data)) return std::unexpected(path_error(target, kNotUtf8));
  return data;
}

Result<std::string> read_text_json_at(const std::string& target, std::size_t head) {
  const std::size_t text_at = head + 1;  // after the opening quote
  auto data = platform::read_file(target, {.before = text_at, .to_grow = true});
  if (!data) return std::unexpected(path_error(target, data.error()));
  if (!util::is_valid_utf8(std::string_view(*data).substr(text_at)))
    return std::unexpected(path_error(target, kNotUtf8));
  util::escape_valid_json_string_in_place(*data, head);
  return data;
}

Result<std::string> read_bytes_at(const std::string& target) {
  auto data = platform::read_file(target);
  if (!data) return std::unexpected(path_error(target, data.error()));
  return data;
}

asio::awaitable<Result<void>> fs_write_text(std::string path, std::string content) {
  return write_file_tool(std::move(path), std::move(content));
}

asio::awaitable<Result<void>> fs_write_bytes(std::string path, std::vector<std::uint8_t> data) {
  return write_file_tool(std::move(path), std::move(data));
}

asio::awaitable<Result<void>> fs_mkdir(std::string path, bool recursive) {
  auto target = expand_tilde(path);
  auto step = [target, recursive] {
    return recursive ? platform::create_dir_all(target) : platform::create_dir(target);
  };
  auto made = co_await util::run_step(std::move(step));
  co_return with_path(target, std::move(made));
}

asio::awaitable<Result<void>> fs_remove(std::string path, bool recursive) {
  auto target = expand_tilde(path);
  auto step = [target, recursive]() -> Result<void> {
    // The decision starts from the followed status, so a dangling link cannot be removed here.
    auto info = platform::file_info(target, true);
    if (!info) return std::unexpected(info.error());
    if (!info->is_dir) return platform::remove_file(target);
    return recursive ? platform::remove_dir_all(target) : platform::remove_dir(target);
  };
  auto removed = co_await util::run_step(std::move(step));
  co_return with_path(target, std::move(removed));
}

std::string byte_array_json(std::string_view bytes) {
  std::string out;
  append_byte_array_json(out, bytes);
  return out;
}

void append_byte_array_json(std::string& out, std::string_view bytes) {
  // Each byte's decimal text with its comma, looked up instead of formatted.
  struct ByteText {
    char text[4];
    std::uint8_t size;
  };
  static constexpr auto kTexts = [] {
    std::array<ByteText, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const int len = b >= 100 ? 3 : b >= 10 ? 2 : 1;
      for (int i = len - 1, v = b; i >= 0; --i, v /= 10) t[b].text[i] = static_cast<char>('0' + v % 10);
      t[b].text[len] = ',';
      t[b].size = static_cast<std::uint8_t>(len + 1);
    }
    return t;
  }();
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bytes.size() * 4 + 2, [&](char* p, std::size_t) {
    char* w = p + at;
    *w++ = '[';
    for (const unsigned char b : bytes) {
      std::memcpy(w, kTexts[b].text, 4);
      w += kTexts[b].size;
    }
    if (!bytes.empty()) --w;  // the last comma
    *w++ = ']';
    return static_cast<std::size_t>(w - p);
  });
}

std::size_t byte_array_json_size(std::string_view bytes) {
  std::size_t size = bytes.empty() ? 2 : bytes.size() + 1;  // the brackets and the commas between
  // Without branches, so that the loop runs wide over any mix of byte values.
  for (const unsigned char b : bytes) size += 1u + (b >= 10) + (b >= 100);
  return size;
}

nlohmann::json byte_array_value(std::string_view bytes) {
  nlohmann::json array = nlohmann::json::array();
  array.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
  for (const unsigned char b : bytes) array.push_back(static_cast<std::uint64_t>(b));
  return array;
}

}  // namespace velmora::fs
