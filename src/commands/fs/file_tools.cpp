#include "commands/fs/file_tools.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "commands/fs/paths.h"
#include "platform/file_system.h"
#include "util/tasks.h"
#include "util/utf8.h"

namespace velmora::fs {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::string_view as_chars(const std::string& data) { return data; }
std::string_view as_chars(const std::vector<std::uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The cause of a failed read or write of a file, `peer` naming a FIFO's other end.
std::string cause_of(const platform::FileFailure& failure, const ReadLimit& limit, std::string_view peer) {
  switch (failure.kind) {
    case platform::FileFailure::Kind::too_long:
      if (failure.said_size < limit.said_below)
        return fmt::format("more than {} bytes, though its size said {}", failure.bound, failure.said_size);
      return fmt::format("file too large for an answer: more than {} bytes", failure.bound);
    case platform::FileFailure::Kind::timed_out:
      return fmt::format("timeout after {} ms waiting for the {}", kFifoWaitLimit.count(), peer);
    case platform::FileFailure::Kind::os:
    case platform::FileFailure::Kind::must_wait:
      break;
  }
  return failure.cause;
}

bool must_wait(const platform::FileFailure& failure) {
  return failure.kind == platform::FileFailure::Kind::must_wait;
}

platform::FifoWait fifo_wait(bool may_wait) { return {kFifoWaitLimit, !may_wait}; }

std::optional<Result<void>> write_with_parents(const std::string& target, std::string_view bytes,
                                               bool may_wait) {
  if (auto parent = platform::parent_path(target); parent && !parent->empty()) {
    if (auto made = platform::create_dir_all(*parent); !made)
      return std::unexpected("mkdir " + path_error(*parent, made.error()));
  }
  if (auto written = platform::write_file(target, bytes, fifo_wait(may_wait)); !written) {
    if (must_wait(written.error())) return std::nullopt;
    return std::unexpected(path_error(target, cause_of(written.error(), {}, "reader")));
  }
  return Result<void>();
}

asio::awaitable<Result<void>> write_file_tool(std::string path, auto data) {
  const std::string target = expand_tilde(path);
  auto step = [&target, &data](bool may_wait) {
    return write_with_parents(target, as_chars(data), may_wait);
  };
  co_return co_await run_file_step(step, [&target](std::string_view cause) {
    return Result<void>(std::unexpect, path_error(target, cause));
  });
}

std::optional<Result<std::string>> read_at(const std::string& target, const ReadLimit& limit, bool may_wait) {
  auto data =
      platform::read_file(target, {limit.max_bytes, limit.said_below, fifo_wait(may_wait), limit.room});
  if (!data) {
    if (must_wait(data.error())) return std::nullopt;
    return std::unexpected(path_error(target, cause_of(data.error(), limit, "writer")));
  }
  return std::move(*data);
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

std::optional<Result<std::string>> read_text_at(const std::string& target, const ReadLimit& limit,
                                                bool may_wait) {
  auto data = read_at(target, limit, may_wait);
  if (data && *data && !util::is_valid_utf8(std::string_view(**data).substr(limit.room.before)))
    return std::unexpected(path_error(target, kNotUtf8));
  return data;
}

std::optional<Result<std::string>> read_bytes_at(const std::string& target, const ReadLimit& limit,
                                                 bool may_wait) {
  return read_at(target, limit, may_wait);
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
