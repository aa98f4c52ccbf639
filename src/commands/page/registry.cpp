/*
 * Builds one Command per row of rows::kCommands at compile time and dispatches page invocations by
 * name. Each row gets an entry generated from its index. The entry decodes with the row's argument
 * list, calls the row's body (with the AppHandle first when the body accepts it) and converts the
 * result to an answer. handle_invoke answers AtOnce commands on the calling thread, starts Ordered
 * ones on one shared strand and spawns the rest freely.
 */
#include "commands/page/registry.h"

#include <boost/asio/strand.hpp>

#include <array>
#include <type_traits>
#include <utility>

namespace velmora::page {

namespace {

// Detects a body that returns an asio::awaitable, which decides whether the entry must co_await
// it.
template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

host::Answer to_answer(host::Answer answer) { return answer; }
// A void-or-message result answers the JSON literal null on success.
host::Answer to_answer(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

// The body's result (an awaitable for a task body) for the decoded values.
template <class Body, class Values>
auto call_body(const Body& body, host::AppHandle& app, Values& values) {
  return std::apply(
      [&](auto&... value) {
        // The AppHandle-first call is tried first; a body not invocable that way gets only the
        // decoded values, moved out of the tuple.
        if constexpr (std::is_invocable_v<const Body&, host::AppHandle&, decltype(std::move(value))...>)
          return body(app, std::move(value)...);
        else
          return body(std::move(value)...);
      },
      values);
}

template <std::size_t I>
asio::awaitable<host::Answer> task_entry(const Args& args, host::AppHandle& app) {
  const auto& row = std::get<I>(rows::kCommands);
  auto decoded = decode(args, row.args);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto result = call_body(row.body, app, *decoded);
  using Result = decltype(result);
  if constexpr (!IsAwaitable<Result>::value) {
    co_return to_answer(std::move(result));
  } else if constexpr (std::is_void_v<typename Result::value_type>) {
    co_await std::move(result);
    co_return std::string("null");
  } else {
    co_return to_answer(co_await std::move(result));
  }
}

template <std::size_t I>
host::Answer at_once_entry(const Args& args, host::AppHandle& app) {
  const auto& row = std::get<I>(rows::kCommands);
  auto decoded = decode(args, row.args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return to_answer(call_body(row.body, app, *decoded));
}

template <std::size_t I>
constexpr Command command_at() {
  constexpr const auto& row = std::get<I>(rows::kCommands);
  // Only the pointer matching the row's mode is set; the other stays null, and handle_invoke picks
  // by mode.
  if constexpr (row.mode == Mode::AtOnce)
    return {row.name, row.mode, nullptr, at_once_entry<I>};
  else
    return {row.name, row.mode, task_entry<I>, nullptr};
}

// Expands the indices 0..N-1 of the row tuple, so the array keeps the rows' order; for example,
// three rows give command_at<0>, <1> and <2>.
constexpr auto kCommands = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array{command_at<I>()...};
}
(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(rows::kCommands)>>>());

// Owns the invocation moved in from handle_invoke, so its name, arguments and responder stay
// available while the task is suspended.
asio::awaitable<void> run_task(TaskEntry entry, host::Invocation invocation, host::AppHandle& app) {
  const Args args(invocation.name, invocation.args);
  host::Answer answer = co_await entry(args, app);
  invocation.responder.respond(std::move(answer));
}

}  // namespace

std::span<const Command> command_registry() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool handle_invoke(host::Invocation& invocation, host::AppHandle& app) {
  const Command* command = find_command(invocation.name);
  if (!command) return false;
  if (command->mode == Mode::AtOnce) {
    const Args args(invocation.name, invocation.args);
    invocation.responder.respond(command->at_once(args, app));
    return true;
  }
  if (command->mode == Mode::Ordered) {
    // Each starts in turn and runs up to its first wait (a write is queued by then), so that a
    // later one cannot overtake it on another worker.
    static const asio::any_io_executor strand = asio::make_strand(util::worker_executor());
    util::spawn_on(strand, run_task(command->task, std::move(invocation), app));
    return true;
  }
  util::spawn(run_task(command->task, std::move(invocation), app));
  return true;
}

}  // namespace velmora::page
