#include "commands/fs/listing.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "commands/fs/paths.h"
#include "platform/file_system.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace velmora::fs {

namespace {

FileEntry entry_from(const std::string& dir, platform::DirEntry&& e) {
  FileEntry entry;
  entry.path = util::to_utf8_lossy(platform::join_path(dir, e.name));
  entry.name = util::is_valid_utf8(e.name) ? std::move(e.name) : util::to_utf8_lossy(e.name);
  entry.is_dir = e.info.is_dir;
  entry.is_file = e.info.is_file;
  entry.is_symlink = e.info.is_symlink;
  entry.size = e.info.size;
  entry.modified_ms = to_unix_ms(e.info.modified_sec, e.info.modified_nsec);
  return entry;
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> list_entries(const std::string& target) {
  auto raw = platform::list_dir(target);
  if (!raw)
    return std::unexpected(raw.error().opening ? path_error(target, raw.error().cause) : raw.error().cause);
  std::vector<FileEntry> entries;
  entries.reserve(raw->size());
  for (auto& e : *raw) entries.push_back(entry_from(target, std::move(e)));
  sort_file_entries(entries);
  return entries;
}

std::expected<FileStat, std::string> stat_file(const std::string& target) {
  // The entry itself first: unless it is a link, that answer is also the followed one.
  auto self = platform::file_info(target, false);
  auto followed = self && !self->is_symlink ? self : platform::file_info(target, true);
  if (!followed) return std::unexpected(path_error(target, followed.error()));
  FileStat stat;
  stat.path = util::to_utf8_lossy(target);
  stat.is_dir = followed->is_dir;
  stat.is_file = followed->is_file;
  stat.is_symlink = self && self->is_symlink;
  stat.size = followed->size;
  stat.modified_ms = to_unix_ms(followed->modified_sec, followed->modified_nsec);
  stat.readonly = followed->readonly;
  return stat;
}

std::optional<std::int64_t> to_unix_ms(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

void sort_file_entries(std::vector<FileEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(util::lower_case(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // std::string compares its bytes as unsigned char, so non-ASCII sorts after ASCII.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];
  });
  // Moved into their places one cycle of the order at a time, without a second vector: a long
  // listing would touch as much fresh memory again.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    FileEntry first = std::move(entries[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = at;
      at = from;
    }
    entries[at] = std::move(first);
    order[at] = at;
  }
}

}  // namespace velmora::fs
