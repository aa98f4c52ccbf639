#include "commands/fs/file_tools.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "commands/fs/paths.h"
#include "platform/file_system.h"
#include "platform/memory.h"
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

platform::ReadBound read_bound(const ReadLimit& limit, bool may_wait) {
  return {limit.max_bytes, limit.said_below, fifo_wait(may_wait)};
}

// What a failed read answers: none for a FIFO left for the lane of waits, else the whole error.
template <class T>
std::optional<Result<T>> failed_read(const std::string& target, const platform::FileFailure& failure,
                                     const ReadLimit& limit) {
  if (must_wait(failure)) return std::nullopt;
  return Result<T>(std::unexpect, path_error(target, cause_of(failure, limit, "writer")));
}

// The bytes of a text are checked and handed on in pieces of this size, while they are in the cache.
constexpr std::size_t kTextPieceBytes = 64 * 1024;

// Checks a text's pieces as they are read and hands on what is well-formed, cut between characters.
class CheckedText final : public platform::PieceSink {
 public:
  explicit CheckedText(TextSink& sink) : sink_(sink) {}
  void opened(std::uint64_t said_size) override { sink_.opened(said_size); }
  std::size_t take(std::string_view piece) override {
    if (!valid_) return 0;  // the rest is only read, for the read's own failures
    kept_ = util::utf8_cut_off(piece);
    const std::string_view whole = piece.substr(0, piece.size() - kept_);
    if (!util::is_valid_utf8(whole)) {
      valid_ = false;
      return 0;
    }
    sink_.text(whole);
    return kept_;
  }
  // Well-formed to the end: no character cut off there either.
  bool valid() const { return valid_ && kept_ == 0; }

 private:
  TextSink& sink_;
  bool valid_ = true;
  std::size_t kept_ = 0;
};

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

std::optional<Result<void>> read_text_at(const std::string& target, const ReadLimit& limit, bool may_wait,
                                         TextSink& sink) {
  std::array<char, kTextPieceBytes> buffer;
  CheckedText checked(sink);
  auto read = platform::read_file_through(target, read_bound(limit, may_wait), buffer, checked);
  if (!read) return failed_read<void>(target, read.error(), limit);
  if (!checked.valid()) return std::unexpected(path_error(target, kNotUtf8));
  return Result<void>();
}

std::optional<Result<std::string>> read_bytes_at(const std::string& target, const ReadLimit& limit,
                                                 bool may_wait) {
  auto data = platform::read_file(target, read_bound(limit, may_wait));
  if (!data) return failed_read<std::string>(target, data.error(), limit);
  return std::move(*data);
}

void PlainText::opened(std::uint64_t said_size) {
  if (said_size < text_.max_size()) text_.reserve(static_cast<std::size_t>(said_size));
}

JsonText::JsonText(std::size_t before, std::size_t most) : before_(before), most_(most) {}

void JsonText::opened(std::uint64_t said_size) {
  // Room for the text as it is and a few escapes, so that the literal is written once; never more
  // than the most it may take.
  const std::uint64_t wanted = said_size + said_size / 16 + 2;
  out_.reserve(before_ + static_cast<std::size_t>(std::min<std::uint64_t>(wanted, most_)));
  platform::prefer_large_pages(out_.data(), out_.capacity());
  out_.resize(before_);
  out_ += '"';
}

void JsonText::text(std::string_view piece) {
  // Written at once where even a piece of nothing but escapes would fit behind what is written;
  // otherwise its length is counted first.
  const std::size_t most_extra = util::kMostJsonBytesPerByte * piece.size();
  if (size_ + most_extra <= most_ && out_.capacity() - out_.size() >= most_extra) {
    const std::size_t was = out_.size();
    util::append_valid_json_text(out_, piece);
    size_ += out_.size() - was;
    return;
  }
  const bool fitted = fits();
  size_ += util::valid_json_string_size(piece) - 2;
  if (!fitted) return;
  if (!fits()) {
    // Too long: what was written goes, the rest is only counted.
    std::string().swap(out_);
    return;
  }
  if (const std::size_t needed = before_ + size_; needed > out_.capacity()) {
    // A text that said no size (a device, a FIFO) grows its buffer twice over at a time; once that
    // is large, straight to the most it may take, so that it is never held twice on the way there.
    constexpr std::size_t kLargeBytes = 64 * 1024 * 1024;
    std::size_t room = std::max(needed, 2 * out_.capacity());
    if (room >= kLargeBytes) room = before_ + most_;
    out_.reserve(room);
    platform::prefer_large_pages(out_.data(), out_.capacity());
  }
  util::append_valid_json_text(out_, piece);
}

std::string JsonText::take() {
  out_ += '"';
  return std::move(out_);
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
