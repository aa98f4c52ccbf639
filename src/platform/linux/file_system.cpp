#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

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

// Opens without waiting for a peer: a FIFO with no writer then reads as empty, one with no reader
// fails at once (ENXIO). Once open, the descriptor blocks again, so that data from a peer that is
// there is read or written whole.
int open_without_waiting(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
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

std::expected<std::string, std::string> read_file(const std::string& path, ReadRoom room) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  Fd fd(open_without_waiting(path, O_RDONLY));
  if (fd.get() < 0) return os_error(errno);
  struct stat st;
  const std::size_t hint =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string data;
  try {
    // One spare byte shows the end of a file that is as long as it said, without growing.
    const auto uninitialised = [](char*, std::size_t n) { return n; };
    const std::size_t first = room.before + (hint > 0 ? hint + 1 : 8192);
    data.reserve(first + (room.to_grow ? hint / 16 + 64 : 0));
    data.resize_and_overwrite(first, uninitialised);
    prefer_large_pages(data.data(), data.capacity());
    std::size_t length = room.before;
    for (;;) {
      if (length == data.size()) data.resize_and_overwrite(data.size() * 2, uninitialised);
      const ssize_t n = ::read(fd.get(), data.data() + length, data.size() - length);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) break;
      length += static_cast<std::size_t>(n);
    }
    data.resize(length);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::length_error&) {
    return std::unexpected("out of memory");
  }
  return data;
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  if (has_nul(path)) return std::unexpected(kNulInPath);
  Fd fd(open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (fd.get() < 0) return os_error(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error (a full disk on a network file system) shows only here.
  if (::close(fd.release()) != 0 && errno != EINTR) return os_error(errno);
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
  const int fd = ::dirfd(dir.get());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(ListError{false, os_error_text(errno)});
      break;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({entry->d_name, to_info(st)});
  }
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
