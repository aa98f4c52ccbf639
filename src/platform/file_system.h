#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The file system as the file tools see it. Paths are the system's byte strings; every error is
// the cause text the tools put after the path ("No such file or directory (os error 2)").
namespace velmora::platform {

struct FileInfo {
  bool is_dir = false;      // a directory (never a link, even when the query follows links)
  bool is_file = false;     // a regular file
  bool is_symlink = false;  // only an unfollowed query can see one
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;  // last write, seconds since 1970 (negative before)
  std::uint32_t modified_nsec = 0;
  bool readonly = false;  // nobody may write it
};

std::expected<FileInfo, std::string> file_info(const std::string& path, bool follow_links);

// How a file step treats a FIFO, whose other end may keep it waiting: it waits at most `limit` in
// all, and with `elsewhere` it leaves a FIFO at the path alone (FileFailure::must_wait), for a
// caller that runs such waits where they hold up nothing else. Nothing waits for a FIFO's other end
// to open: one without a writer reads as empty, one without a reader fails at once (ENXIO).
struct FifoWait {
  std::chrono::milliseconds limit{10'000};
  bool elsewhere = false;
};

// How much a whole-file read takes, counted as the bytes come in, whatever the file says its
// size is.
struct ReadBound {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // A file that says, when it is opened, that it holds fewer bytes than this (devices and FIFOs
  // say 0) is read to at most one byte less: a reader that asks only for files below a size is
  // never handed more by a device or a file that grows meanwhile.
  std::uint64_t said_below = 0;
  FifoWait fifo;
};

struct FileFailure {
  enum class Kind {
    os,         // `cause` says why
    too_long,   // the file holds more than `bound` bytes; it said `said_size` when opened
    must_wait,  // a FIFO, left alone (FifoWait::elsewhere)
    timed_out,  // the FIFO's other end took longer than FifoWait::limit
  };
  Kind kind = Kind::os;
  std::string cause;
  std::size_t bound = 0;
  std::uint64_t said_size = 0;
};

// The whole file, within `bound`; a file too large for memory gives the cause "out of memory". A
// character device is read without waiting: what it holds now is its content.
std::expected<std::string, FileFailure> read_file(const std::string& path, const ReadBound& bound);

// Takes a file's bytes in pieces, as read_file_through reads them.
class PieceSink {
 public:
  // Once the file is open: the size it says it has (0 for devices and FIFOs).
  virtual void opened(std::uint64_t said_size) = 0;
  // The bytes of one read, after those kept from the piece before; answers how many at the end of
  // `piece` to keep for the next (fewer than the buffer holds). A sink that keeps some at the end
  // of the file decides what they mean.
  virtual std::size_t take(std::string_view piece) = 0;

 protected:
  ~PieceSink() = default;
};

// The whole file as read_file reads it, through `buffer`: each read's bytes go to `sink` at once,
// so that no more of the file is held than the sink keeps. Running out of memory in the sink is a
// failure like read_file's.
std::expected<void, FileFailure> read_file_through(const std::string& path, const ReadBound& bound,
                                                   std::span<char> buffer, PieceSink& sink);
// Creates the file or empties it, then writes all of `bytes`.
std::expected<void, FileFailure> write_file(const std::string& path, std::string_view bytes, FifoWait fifo);

// Exactly this directory: fails when anything exists at the path or the parent is missing.
std::expected<void, std::string> create_dir(const std::string& path);
// The directory and every missing ancestor; an existing directory is fine.
std::expected<void, std::string> create_dir_all(const std::string& path);

// Removes a file or a link itself.
std::expected<void, std::string> remove_file(const std::string& path);
// Removes an empty directory; a link at the path is removed itself.
std::expected<void, std::string> remove_dir(const std::string& path);
// Removes a directory with everything in it; links met on the way, the path itself included,
// are removed without touching what they point to.
std::expected<void, std::string> remove_dir_all(const std::string& path);

struct DirEntry {
  std::string name;
  FileInfo info;  // the entry itself, links not followed
};
struct ListError {
  bool opening;  // the directory could not be opened (else reading a further entry failed)
  std::string cause;
};
// The entries in the system's order, "." and ".." left out; an entry that cannot be inspected
// (it vanished meanwhile) is skipped.
std::expected<std::vector<DirEntry>, ListError> list_dir(const std::string& path);

// A regular file, links followed, that the user may execute.
bool is_executable_file(const std::string& path);

// `name` appended to `dir` after one separator, left out when `dir` is empty or ends with one.
std::string join_path(std::string_view dir, std::string_view name);
// The path without its last component: none for a root or the empty path, empty for a single
// relative component.
std::optional<std::string> parent_path(std::string_view path);

}  // namespace velmora::platform
