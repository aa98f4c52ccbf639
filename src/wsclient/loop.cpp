#include "wsclient/loop.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <thread>

#include "platform/memory.h"
#include "util/logging.h"
#include "util/tasks.h"
#include "util/thread_start.h"
#include "wsclient/connection.h"
#include "wsclient/policy.h"
#include "wsclient/session.h"
#include "wsclient/tls_stream.h"

namespace velmora::wsclient {

namespace asio = boost::asio;

void HeartbeatControl::stop() {
  stopped = true;
  if (timer) timer->cancel();
}

void LoopControl::stop() {
  stopped.store(true, std::memory_order_release);
  if (sleep) sleep->cancel();
  if (heartbeat) heartbeat->stop();
  if (!connection) return;
  // A registered session leaves its connection to the write half's shares, so that calls still
  // running can answer on it; before that nobody else holds it.
  if (registered)
    connection->detach_reader();
  else
    connection->close();
}

bool LoopControl::is_current(const RuntimeInner& inner) const {
  return inner.session_task && inner.session_task->refers_to(this);
}

namespace {

asio::awaitable<void> run_loop(util::EventSink* events, Runtime runtime, std::string url, std::string token,
                               std::shared_ptr<LoopControl> loop) {
  const Timings& timings = runtime.timings();
  ReconnectPolicy policy;
  asio::steady_timer sleep(co_await asio::this_coro::executor);

  for (;;) {
    {
      auto held = co_await runtime.lock();
      if (!loop->is_current(*held)) co_return;
      policy.attempt().apply(held->status);
      emit_status(*events, held->status);
    }

    auto outcome = co_await run_session(runtime, url, token, events, loop);
    if (loop->is_stopped()) co_return;

    Decision decision = policy.next(outcome);
    {
      auto held = co_await runtime.lock();
      if (!loop->is_current(*held)) co_return;
      decision.status.apply(held->status);
      emit_status(*events, held->status);
      if (decision.log) log::log(decision.log->level, log::kWsclientTarget, "{}", decision.log->text);
      if (!decision.wait) co_return;
    }

    if (loop->is_stopped()) co_return;
    sleep.expires_after(decision.wait->count() * timings.backoff_second);
    loop->sleep = &sleep;
    boost::system::error_code ec;
    co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    loop->sleep = nullptr;
    if (loop->is_stopped()) co_return;
  }
}

constexpr int kLinkLooks = 100;

// The thread that serves the link's connections: their sockets, sessions, heartbeats and loops.
// On the worker pool every step of a connection would wake another pool thread; one thread of its
// own hands work on without waking anyone. Call tasks run here too; their blocking work goes to
// the blocking pool, so a slow tool never holds up the link. Started on first use and never
// destroyed; while the system will not start it, no loop starts either.
std::expected<asio::io_context*, std::string> link_io() {
  static std::mutex mutex;
  static asio::io_context* io = nullptr;
  std::lock_guard lock(mutex);
  if (io) return io;
  auto* context = new asio::io_context(1);
  auto started = util::start_thread([context] {
    auto work = asio::make_work_guard(*context);
    for (;;) {
      if (context->poll() > 0) continue;
      // A busy link has its next frame or result ready within a round trip, sooner than a sleep
      // and a wake take on a busy machine: look again, a microsecond apart and without reading
      // the clock, before sleeping. An idle link sleeps. The looks buy the link benchmark's
      // sequential fs_stat round trip (72 us with them, 126 us without) and its p99 on a busy
      // machine (2.1 against 2.5 times the floor's), for about 5 us of CPU per call at 64 in flight.
      // A write that waits for the peer to take a large answer waits for the network, not for a
      // moment: no looks then.
      // A look gives way to a thread woken for a call's blocking step, which may wait for this
      // processor.
      std::size_t ran = 0;
      for (int look = 0; look < kLinkLooks && ran == 0 && !writes_under_way(); ++look) {
        if (util::blocking_threads_on_their_way())
          std::this_thread::yield();
        else
          util::spin_wait(1);
        ran = context->poll();
      }
      if (ran == 0) context->run_one();
    }
  });
  if (!started) {
    delete context;
    return std::unexpected(std::move(started.error()));
  }
  io = context;
  return io;
}

// Long enough that a burst of large answers reuses the memory of the ones before it, whose pages
// are in already; short beside an idle link's time.
constexpr std::chrono::seconds kIdleBeforeGivingBack{1};

}  // namespace

void give_back_memory_when_idle() {
  auto io = link_io();
  // No link thread, no link: nothing of its is waiting to be reused.
  if (!io) return platform::release_free_memory();
  asio::dispatch(**io, [context = *io] {
    static auto* timer = new asio::steady_timer(*context);
    timer->expires_after(kIdleBeforeGivingBack);
    timer->async_wait([](boost::system::error_code ec) {
      if (!ec) platform::release_free_memory();
    });
  });
}

std::expected<TaskHandle, std::string> start_loop(util::EventSink& events, const Runtime& runtime,
                                                  std::string url, std::string token) {
  auto io = link_io();
  if (!io) return std::unexpected("runtime link: " + io.error());
  // The link's context runs on one thread, so its own executor already runs every handler one after
  // another, as a strand would; a strand on top would add a lock and reference counting to each.
  asio::any_io_executor strand = (*io)->get_executor();
  auto control = std::make_shared<LoopControl>(strand);
  util::spawn_on(strand, run_loop(&events, runtime, std::move(url), std::move(token), control));
  return TaskHandle(control);
}

}  // namespace velmora::wsclient
