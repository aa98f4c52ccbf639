#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "commands/fs/paths.h"
#include "util/memory_guard.h"
#include "util/tasks.h"

namespace velmora::fs {

// What a reading step answers for an expanded path: the value read, or the whole error text.
template <class Read>
using ReadValue = typename std::invoke_result_t<Read&, const std::string&>::value_type;

// The body of a tool that reads and answers (a file's text or bytes, a listing, a status), for any
// caller's writer of the answer. It expands "~" in `path` and runs `read` (the blocking step, on
// the expanded path) and then `write` (which turns the value into the caller's answer) on the
// blocking pool: a long answer is written where it was read, and the task only passes it on.
// Failures of the writer, running out of memory on the way and a job that could not run are
// causes, after the expanded path.
template <class Read, class Write>
asio::awaitable<std::invoke_result_t<Write&, ReadValue<Read>&>> read_tool(std::string path, Read read,
                                                                          Write write) {
  using Answer = std::invoke_result_t<Write&, ReadValue<Read>&>;
  std::string target = expand_tilde(path);
  auto step = [target, read = std::move(read), write = std::move(write)]() mutable -> Answer {
    auto value = read(target);
    if (!value) return Answer(std::unexpect, std::move(value.error()));
    return util::unless_out_of_memory(
        [&]() -> Answer {
          Answer answer = write(*value);
          if (!answer) return Answer(std::unexpect, path_error(target, answer.error()));
          return answer;
        },
        [&] { return Answer(std::unexpect, path_error(target, util::kOutOfMemory)); });
  };
  co_return co_await util::run_step(std::move(step), [&target](std::string_view cause) {
    return Answer(std::unexpect, path_error(target, cause));
  });
}

// The writer that answers the value itself, for callers that want the value.
inline constexpr auto kKeepValue = [](auto& value) {
  return std::expected<std::decay_t<decltype(value)>, std::string>(std::move(value));
};

}  // namespace velmora::fs
