/*
 * Runs a child process on a strand of the worker pool and races the collection of its output
 * against a deadline timer. run_on_strand starts the child, shares a Run record with the collect
 * coroutine, and waits on the timer. collect reads both outputs, checks that they are UTF-8, waits
 * for the exit and hands the result to finish, which cancels the timer. If the timer fires first,
 * timed_out is set, the child is abandoned and a timed-out result is returned, and collect later
 * drops whatever it gets.
 */
#include "commands/shell/exec.h"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <new>

#include "platform/child_process.h"
#include "util/utf8.h"

namespace velmora::shell {

namespace {

using Outcome = std::expected<ExecResult, std::string>;

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// One call's shared record; every part of it runs on the call's strand.
struct Run {
  explicit Run(const asio::any_io_executor& strand) : deadline(strand) {}

  // Only the first outcome is kept, and none after a timeout. Cancelling the timer ends
  // run_on_strand's pending wait with an error code, so its loop can see the stored outcome.
  void finish(Outcome result) {
    if (outcome || timed_out) return;
    outcome = std::move(result);
    deadline.cancel();
  }

  std::shared_ptr<platform::ChildProcess> child;
  asio::steady_timer deadline;
  std::optional<Outcome> outcome;
  bool timed_out = false;
};

std::expected<std::string, std::string> as_text(std::expected<std::string, std::string> bytes) {
  if (bytes && !util::is_valid_utf8(*bytes)) return std::unexpected(kNotUtf8);
  return bytes;
}

asio::awaitable<void> collect(std::shared_ptr<Run> run) {
  auto outputs = co_await run->child->read_outputs();
  // The caller has already returned a timed-out result, so these outputs are dropped.
  if (run->timed_out) co_return;
  auto out = as_text(std::move(outputs.out));
  if (!out) co_return run->finish(std::unexpected(std::move(out.error())));
  auto err = as_text(std::move(outputs.err));
  if (!err) co_return run->finish(std::unexpected(std::move(err.error())));
  auto exit = co_await run->child->wait();
  if (!exit) co_return run->finish(std::unexpected(std::move(exit.error())));
  run->finish(ExecResult{std::move(*out), std::move(*err), platform::exit_code(*exit), false});
}

std::chrono::steady_clock::time_point deadline_after(std::uint64_t limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // room is the number of milliseconds left before the clock's largest time point; adding a limit
  // that is not smaller than this would overflow.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  // Too far away to represent: no deadline.
  if (limit_ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(limit_ms);
}

asio::awaitable<Outcome> run_on_strand(asio::any_io_executor strand, platform::ChildSpec spec,
                                       std::uint64_t limit_ms) {
  auto child = platform::start_child(spec, strand);
  if (!child) co_return std::unexpected(fmt::format("spawn `{}`: {}", spec.program, child.error()));
  auto run = std::make_shared<Run>(strand);
  run->child = std::move(*child);
  run->deadline.expires_at(deadline_after(limit_ms));
  // The handler holds a reference to run, keeping it alive, and turns an exception escaping
  // collect into an error outcome.
  asio::co_spawn(strand, collect(run), [run](std::exception_ptr e) {
    if (e) run->finish(std::unexpected("out of memory"));
  });
  // A wait ended by finish's cancel comes back with an error code, so no timeout is taken. The
  // loop then checks the outcome again and waits once more only if nothing is stored yet.
  while (!run->outcome) {
    boost::system::error_code ec;
    co_await run->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Work that completed by this check wins over the deadline.
    if (!ec && !run->outcome) {
      run->timed_out = true;
      run->child->abandon();
      co_return ExecResult{"", fmt::format("timeout after {} ms", limit_ms), std::nullopt, true};
    }
  }
  co_return std::move(*run->outcome);
}

}  // namespace

asio::awaitable<Outcome> shell_exec(std::string cmd, std::vector<std::string> args,
                                    std::optional<std::string> cwd, std::optional<std::vector<EnvPair>> env,
                                    std::optional<std::uint64_t> timeout_ms) {
  platform::ChildSpec spec{std::move(cmd), std::move(args), std::move(cwd), {}};
  if (env) spec.env = std::move(*env);
  const std::uint64_t limit_ms = timeout_ms.value_or(DEFAULT_EXEC_TIMEOUT_MS);
  // Starting the child blocks until its exec; the worker pool, not the caller's thread, waits.
  asio::any_io_executor strand = asio::make_strand(util::worker_executor());
  std::optional<std::string> failure;
  try {
    // The run executes on the strand and this coroutine resumes with its result. Only bad_alloc is
    // caught here; any other exception propagates to the caller.
    co_return co_await asio::co_spawn(strand, run_on_strand(strand, std::move(spec), limit_ms),
                                      asio::use_awaitable);
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  co_return std::unexpected(std::move(*failure));
}

}  // namespace velmora::shell
