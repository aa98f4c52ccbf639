#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"

namespace velmora::platform {

namespace {

// A NUL would cut the path short and act on another entry.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::unexpected<std::string> os_error(int code) { return std::unexpected(os_error_text(code)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

FileInfo to_info(const struct stat& st) {
  FileInfo info;
  info.is_symlink = S_ISLNK(st.st_mode);
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_file = S_ISREG(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified_sec = st.st_mtim.tv_sec;
  info.modified_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.readonly = (st.st_mode & 0222) == 0;
  return info;
}

// Each entry's status, or the empty name for one that is gone. Asking for each status is most of
// a long listing's time, so that a long one asks on a few threads at once; a thread that cannot
// start leaves its share to the calling one.
void inspect_entries(int dir_fd, std::span<DirEntry> entries) {
  constexpr std::size_t kEntriesPerThread = 2048;
  constexpr std::size_t kMostThreads = 4;
  const auto inspect = [dir_fd](std::span<DirEntry> part) {
    for (DirEntry& e : part) {
      struct stat st;
      if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        e.info = to_info(st);
      else
        e.name.clear();
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(entries.size() / kEntriesPerThread, 1, kMostThreads);
  const std::size_t share = (entries.size() + threads - 1) / threads;
  std::vector<std::jthread> helpers;
  std::vector<std::span<DirEntry>> left_here{entries.first(std::min(share, entries.size()))};
  for (std::size_t start = share; start < entries.size(); start += share) {
    const auto part = entries.subspan(start, std::min(share, entries.size() - start));
    try {
      helpers.emplace_back(inspect, part);
    } catch (const std::system_error&) {
      left_here.push_back(part);
    }
  }
  for (const auto part : left_here) inspect(part);
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// "a/b//" names the entry "a/b"; a trailing separator would make the system follow a link.
std::string without_trailing_separators(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(without_trailing_separators(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Removes the directory `name` inside `parent` with everything in it, never following a link;
// entries that vanish meanwhile are fine. Returns 0 or the errno of the step that failed.
int remove_tree_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // Replaced by a link or a file since it was seen: remove that entry itself.
    if (e == ENOTDIR || e == ELOOP) return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
    return e;
  }
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      failure = errno;
      break;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        failure = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    const int r =
        is_dir ? remove_tree_at(fd, entry->d_name) : (::unlinkat(fd, entry->d_name, 0) == 0 ? 0 : errno);
    if (r != 0 && r != ENOENT) {
      failure = r;
      break;
    }
  }
  dir.reset();
  if (failure != 0) return failure;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::unexpected<FileFailure> failure(std::string cause) {
  return std::unexpected(FileFailure{FileFailure::Kind::os, std::move(cause)});
}
std::unexpected<FileFailure> failure(FileFailure::Kind kind) { return std::unexpected(FileFailure{kind}); }

bool is_fifo_path(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Waits until `fd` can be read (POLLIN) or written (POLLOUT), at most until `deadline`; false when
// the deadline came first.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next read or write reports the error
  }
}

// Opens without waiting for a peer: a FIFO with no writer then reads as empty, one with no reader
// fails at once (ENXIO). Regular files and directories then block again, so that they are read or
// written whole; FIFOs and character devices stay non-blocking, so that every wait is bounded.
struct Opened {
  Fd fd;
  struct stat st;
};
std::expected<Opened, FileFailure> open_without_waiting(const std::string& path, int flags, mode_t mode = 0) {
  Opened opened{Fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode)), {}};
  if (opened.fd.get() < 0 || ::fstat(opened.fd.get(), &opened.st) != 0) return failure(os_error_text(errno));
  if (!S_ISFIFO(opened.st.st_mode) && !S_ISCHR(opened.st.st_mode) && !S_ISSOCK(opened.st.st_mode)) {
    const int status = ::fcntl(opened.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(opened.fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0)
      return failure(os_error_text(errno));
  }
  return opened;
}

bool is_dir_path(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<FileInfo, std::string> file_info(const std::string& path, bool follow_links) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  struct stat st;
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return os_error(errno);
  return to_info(st);
}

namespace {

// A file being read to its end within a bound.
struct Reading {
  Opened opened;
  bool device = false;  // a character device: what it holds now is its content
  bool peer = false;    // a FIFO or a socket, whose writer may write more
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t said = 0;  // the size it said it has when it was opened
  std::size_t limit = 0;   // the bytes its content may hold
  // What the reads ask for in all: one byte more than the limit tells a file over it.
  std::size_t most = 0;
  std::size_t total = 0;  // read so far

  std::size_t left() const { return most - total; }
  std::unexpected<FileFailure> too_long() const {
    return std::unexpected(FileFailure{FileFailure::Kind::too_long, {}, limit, said});
  }
};

std::expected<Reading, FileFailure> start_reading(const std::string& path, const ReadBound& bound) {
  if (has_nul(path)) return failure(kNulInPath);
  // Looked at before opening: opening a FIFO's end and closing it again would tell its peer that
  // the other end went away.
  if (bound.fifo.elsewhere && is_fifo_path(path)) return failure(FileFailure::Kind::must_wait);
  auto opened = open_without_waiting(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Reading r{std::move(*opened)};
  r.device = S_ISCHR(r.opened.st.st_mode);
  r.peer = S_ISFIFO(r.opened.st.st_mode) || S_ISSOCK(r.opened.st.st_mode);
  r.deadline = std::chrono::steady_clock::now() + bound.fifo.limit;
  r.said = r.opened.st.st_size > 0 ? static_cast<std::uint64_t>(r.opened.st.st_size) : 0;
  r.limit = bound.max_bytes;
  if (r.said < bound.said_below) r.limit = std::min<std::uint64_t>(r.limit, bound.said_below - 1);
  r.most = r.limit == std::numeric_limits<std::size_t>::max() ? r.limit : r.limit + 1;
  return r;
}

// One read into `into` (at most what the bound has left): the bytes read, 0 at the end.
std::expected<std::size_t, FileFailure> read_more(Reading& r, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(r.opened.fd.get(), into.data(), std::min(into.size(), r.left()));
    if (n >= 0) {
      r.total += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A device has nothing more for now: what it gave is its content. A FIFO's writer is still
    // there and may write more.
    if (errno == EAGAIN && r.device) return 0;
    if (errno == EAGAIN && r.peer) {
      if (!wait_for(r.opened.fd.get(), POLLIN, r.deadline)) return failure(FileFailure::Kind::timed_out);
      continue;
    }
    return failure(os_error_text(errno));
  }
}

}  // namespace

std::expected<std::string, FileFailure> read_file(const std::string& path, const ReadBound& bound) {
  auto reading = start_reading(path, bound);
  if (!reading) return std::unexpected(std::move(reading.error()));
  Reading& r = *reading;
  // The first block is as large as the file says it is, with one spare byte that shows the end of
  // a file as long as it said without growing; what it holds beyond goes to further blocks, each as
  // large as all before it. The blocks are joined only at the end, so that a file that runs past
  // the bound costs no copy on its way there.
  std::vector<std::string> blocks;
  std::size_t filled = 0;  // of the last block
  try {
    const auto uninitialised = [](char*, std::size_t n) { return n; };
    for (;;) {
      if (blocks.empty() || filled == blocks.back().size()) {
        if (r.total > r.limit) return r.too_long();
        const std::uint64_t wanted = blocks.empty() ? (r.said > 0 ? r.said + 1 : 8192) : r.total;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, r.left()));
        std::string block;
        block.resize_and_overwrite(size, uninitialised);
        prefer_large_pages(block.data(), block.capacity());
        blocks.push_back(std::move(block));
        filled = 0;
      }
      std::string& block = blocks.back();
      auto n = read_more(r, std::span(block).subspan(filled));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      filled += *n;
    }
    if (r.total > r.limit) return r.too_long();
    blocks.back().resize(filled);
    if (blocks.size() == 1) return std::move(blocks.front());
    std::string data;
    data.reserve(r.total);
    for (const std::string& block : blocks) data += block;
    return data;
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  } catch (const std::length_error&) {
    return failure("out of memory");
  }
}

std::expected<void, FileFailure> read_file_through(const std::string& path, const ReadBound& bound,
                                                   std::span<char> buffer, PieceSink& sink) {
  auto reading = start_reading(path, bound);
  if (!reading) return std::unexpected(std::move(reading.error()));
  Reading& r = *reading;
  try {
    sink.opened(r.said);
    std::size_t kept = 0;
    for (;;) {
      auto n = read_more(r, buffer.subspan(kept));
      if (!n) return std::unexpected(std::move(n.error()));
      if (r.total > r.limit) return r.too_long();
      if (*n == 0) break;
      const std::size_t piece = kept + *n;
      kept = sink.take(std::string_view(buffer.data(), piece));
      std::memmove(buffer.data(), buffer.data() + piece - kept, kept);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  } catch (const std::length_error&) {
    return failure("out of memory");
  }
}

std::expected<void, FileFailure> write_file(const std::string& path, std::string_view bytes, FifoWait fifo) {
  if (has_nul(path)) return failure(kNulInPath);
  if (fifo.elsewhere && is_fifo_path(path)) return failure(FileFailure::Kind::must_wait);
  auto opened = open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd& fd = opened->fd;
  const auto deadline = std::chrono::steady_clock::now() + fifo.limit;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A FIFO's reader has not taken what is already there; a device may be as slow.
      if (errno == EAGAIN) {
        if (!wait_for(fd.get(), POLLOUT, deadline)) return failure(FileFailure::Kind::timed_out);
        continue;
      }
      return failure(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error (a full disk on a network file system) shows only here.
  if (::close(fd.release()) != 0 && errno != EINTR) return failure(os_error_text(errno));
  return {};
}

std::expected<void, std::string> create_dir(const std::string& path) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  if (::mkdir(path.c_str(), 0777) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (has_nul(path)) return std::unexpected(kNulInPath);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    if (auto parent = parent_path(path); parent && !parent->empty()) {
      if (auto made = create_dir_all(*parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    e = errno;
  }
  // Also covers another caller creating it at the same time.
  if (is_dir_path(path.c_str())) return {};
  return os_error(e);
}

std::expected<void, std::string> remove_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::string> remove_dir(const std::string& path) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  if (is_link(path)) {
    if (::unlink(without_trailing_separators(path).c_str()) != 0) return os_error(errno);
    return {};
  }
  if (::rmdir(path.c_str()) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::string> remove_dir_all(const std::string& path) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  const std::string target = without_trailing_separators(path);
  if (is_link(target)) {
    if (::unlink(target.c_str()) != 0) return os_error(errno);
    return {};
  }
  if (const int e = remove_tree_at(AT_FDCWD, target.c_str()); e != 0) return os_error(e);
  return {};
}

std::expected<std::vector<DirEntry>, ListError> list_dir(const std::string& path) {
  if (has_nul(path)) return std::unexpected(ListError{true, kNulInPath});
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(ListError{true, os_error_text(errno)});
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(ListError{false, os_error_text(errno)});
      break;
    }
    if (!is_dot_or_dotdot(entry->d_name)) entries.push_back({entry->d_name, {}});
  }
  inspect_entries(::dirfd(dir.get()), entries);
  // readdir never names an entry with the empty name: it marks one that vanished meanwhile.
  std::erase_if(entries, [](const DirEntry& e) { return e.name.empty(); });
  return entries;
}

bool is_executable_file(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty() && dir.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(path.substr(0, parent_end));
}

}  // namespace velmora::platform
