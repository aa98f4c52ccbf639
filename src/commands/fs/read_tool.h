#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/fs/paths.h"
#include "util/memory_guard.h"
#include "util/tasks.h"

namespace velmora::fs {

// Runs a file step on the blocking pool: `step(may_wait)` first among the brief steps, with
// may_wait false; a step that answers none there (it met a FIFO, whose other end may keep it
// waiting) runs again with may_wait true on the lane for such waits, where it holds up no other
// call. A job that cannot run answers `fail(cause)`.
template <class Step, class Fail>
asio::awaitable<typename std::invoke_result_t<Step&, bool>::value_type> run_file_step(Step step, Fail fail) {
  using R = typename std::invoke_result_t<Step&, bool>::value_type;
  const auto fail_here = [&fail](std::string cause) { return std::optional<R>(fail(std::move(cause))); };
  // The jobs use the step where it is: this frame waits for each of them.
  Step* const shared = &step;
  std::optional<R> done = co_await util::run_step([shared] { return (*shared)(false); }, fail_here);
  if (!done)
    done = co_await util::run_step([shared] { return (*shared)(true); }, fail_here,
                                   util::BlockingKind::may_wait);
  if (!done) done.emplace(fail("background task failed"));  // a step that waited may not defer again
  co_return std::move(*done);
}

namespace detail {

// A reading step's answer for the expanded path: `read(target, may_wait)`, which may defer (none),
// or `read(target)`, which never meets a FIFO's wait.
template <class Read>
auto read_step(Read& read, const std::string& target, bool may_wait) {
  if constexpr (std::is_invocable_v<Read&, const std::string&, bool>)
    return read(target, may_wait);
  else
    return std::optional(read(target));
}

}  // namespace detail

// What a reading step answers for an expanded path: the value read, or the whole error text.
template <class Read>
using ReadValue = typename decltype(detail::read_step(
    std::declval<Read&>(), std::declval<const std::string&>(), false))::value_type::value_type;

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
  auto step = [&target, &read, &write](bool may_wait) -> std::optional<Answer> {
    auto value = detail::read_step(read, target, may_wait);
    if (!value) return std::nullopt;
    if (!*value) return Answer(std::unexpect, std::move(value->error()));
    return util::unless_out_of_memory(
        [&]() -> Answer {
          Answer answer = write(**value);
          if (!answer) return Answer(std::unexpect, path_error(target, answer.error()));
          return answer;
        },
        [&] { return Answer(std::unexpect, path_error(target, util::kOutOfMemory)); });
  };
  co_return co_await run_file_step(std::move(step), [&target](std::string_view cause) {
    return Answer(std::unexpect, path_error(target, cause));
  });
}

// The writer that answers the value itself, for callers that want the value.
inline constexpr auto kKeepValue = [](auto& value) {
  return std::expected<std::decay_t<decltype(value)>, std::string>(std::move(value));
};

}  // namespace velmora::fs
