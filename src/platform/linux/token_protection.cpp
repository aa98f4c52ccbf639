#include "platform/token_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace velmora::platform {

namespace {

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 on success, else the errno of the step that failed.
int make_directories(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return error;
    if (const int parent_error = make_directories(parent)) return parent_error;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    error = errno;
  }
  if (error == EEXIST && names_directory(dir)) return 0;
  return error;
}

}  // namespace

// Linux has no per-user protect call for a file: the token is stored as plain text in a file
// only its owner can open.
std::expected<std::string, std::string> protect_token(std::string_view token) { return std::string(token); }

std::optional<std::string> unprotect_token(std::string_view) { return std::nullopt; }

std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  // "a/b/" names the same directory as "a/b"; without the trailing separator its parent is "a".
  auto normal = dir.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  if (const int error = make_directories(normal)) return std::unexpected(os_error_text(error));
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error_text());
  const auto fail = [fd] {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  };
  // A file that existed keeps its mode through O_CREAT; the umask may narrow a new one further.
  if (::fchmod(fd, 0600) != 0) return fail();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(last_os_error_text());
  return {};
}

}  // namespace velmora::platform
