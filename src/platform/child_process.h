#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit_status.h"
#include "util/asio.h"

namespace velmora::platform {

struct ChildSpec {
  std::string program;  // a name without "/" is looked up in the PATH the child will have
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of our own, a later pair wins
};

struct ChildOutputs {
  std::expected<std::string, std::string> out;
  std::expected<std::string, std::string> err;
};

// A started program whose input is the null device and whose outputs are pipes. Every call is
// made on the executor given to start_child, which must run one handler at a time (a strand).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Reads both outputs at the same time, each to its end (until every writer has closed it).
  virtual asio::awaitable<ChildOutputs> read_outputs() = 0;
  // Completes once the program has ended. It is reaped then whether anyone waits or not.
  virtual asio::awaitable<std::expected<ExitStatus, std::string>> wait() = 0;
  // Stops reading: pending reads end and the pipes close. The program keeps running.
  virtual void abandon() = 0;
};

// Starts the program directly (no shell) with default signal dispositions and an empty signal
// mask. Errors: "program not found", "program path has no file name", "nul byte found in
// provided data" or the system's error text.
std::expected<std::shared_ptr<ChildProcess>, std::string> start_child(
    const ChildSpec& spec, const boost::asio::any_io_executor& strand);

// The first candidate that is an executable regular file: each directory of `search_path`
// (split at ":", empty pieces skipped) joined with `name`; an absolute `name` stands alone.
std::optional<std::string> find_executable(std::string_view name, std::string_view search_path);

}  // namespace velmora::platform
