#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "commands/remote/methods.h"
#include "support/fake_app.h"
#include "support/sync.h"
#include "util/async_mutex.h"
#include "util/logging.h"
#include "util/thread_start.h"
#include "wsclient/connection.h"
#include "wsclient/runtime.h"
#include "wsclient/session.h"

namespace velmora::testing {
namespace {

using namespace velmora::wsclient;

TEST(RuntimeStatusTest, WritesFieldsInOrder) {
  EXPECT_EQ(
      status_json(RuntimeStatus{}),
      R"({"state":"idle","url":null,"owner_key":null,"email":null,"message":null,"last_activity_ms":null,"reconnect_attempts":0})");
  RuntimeStatus s{.state = RuntimeState::connected,
                  .url = "wss://h/p",
                  .owner_key = "k\"1",
                  .message = "connected",
                  .last_activity_ms = 1700000000123,
                  .reconnect_attempts = 4294967295u};
  EXPECT_EQ(
      status_json(s),
      R"({"state":"connected","url":"wss://h/p","owner_key":"k\"1","email":null,"message":"connected","last_activity_ms":1700000000123,"reconnect_attempts":4294967295})");
  for (auto [state, text] : {std::pair{RuntimeState::connecting, "connecting"},
                             {RuntimeState::disconnected, "disconnected"},
                             {RuntimeState::failed, "failed"}})
    EXPECT_EQ(to_string(state), text);
}

TEST(RuntimeTest, StartsIdleAndRestartWithoutTokenReportsIdleAgain) {
  FakeApp app;
  Runtime runtime("wss://example.invalid/api/v1/desktop/runtime/ws", remote::handle_call);
  EXPECT_EQ(runtime.ws_url(), "wss://example.invalid/api/v1/desktop/runtime/ws");
  run_sync(restart(app, runtime, std::nullopt));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "runtime:status");
  EXPECT_EQ(app.events()[0].payload, status_json(RuntimeStatus{}));
  const RuntimeStatus held = run_sync([&]() -> boost::asio::awaitable<RuntimeStatus> {
    auto lock = co_await runtime.lock();
    EXPECT_EQ(lock->ws_url, runtime.ws_url());
    EXPECT_FALSE(lock->token);
    co_return lock->status;
  }());
  EXPECT_EQ(held, RuntimeStatus{});
}

TEST(RuntimeTest, UndeliverableEventIsOnlyLogged) {
  log::ScopedCapture capture;
  FakeApp app;
  app.fail_emits("no webview");
  Runtime runtime("wss://example.invalid/x", remote::handle_call);
  run_sync(restart(app, runtime, std::nullopt));
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{"WARN velmora_desktop_lib::wsclient: emit runtime:status failed: no webview"});
  EXPECT_TRUE(app.events().empty());
}

// In a fresh process, where the link's thread has not started yet: a link that cannot start it
// fails with the text in its status, and the next restart connects as usual.
TEST(RuntimeDeathTest, ALinkThreadThatCannotStartFailsTheLinkAndTheNextRestartStartsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    FakeApp app;
    Runtime runtime("wss://127.0.0.1:1/x", remote::handle_call);
    (void)util::worker_executor();
    util::hold_thread_starts(true);
    run_sync(restart(app, runtime, std::string("token")));
    util::hold_thread_starts(false);
    const auto status = [&] {
      return run_sync(
          [&]() -> boost::asio::awaitable<RuntimeStatus> { co_return (co_await runtime.lock())->status; }());
    };
    const RuntimeStatus failed = status();
    run_sync(restart(app, runtime, std::string("token")));
    // The loop runs: its first attempt fails to connect, as there is no service.
    const bool started = app.wait_for([](const auto& events) {
      return std::any_of(events.begin(), events.end(), [](const auto& e) {
        return e.payload.find("connect failed: ") != std::string::npos;
      });
    });
    const bool ok =
        failed.state == RuntimeState::failed &&
        failed.message ==
            "runtime link: cannot start a thread: Resource temporarily unavailable (os error 11)" &&
        started;
    if (!ok)
      for (const auto& e : app.events()) std::fprintf(stderr, "%s\n", e.payload.c_str());
    // Ended without the process's destructors: the link's thread still runs with the runtime and
    // the application above, and tearing down what it uses under it is not what this test is about.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeTest, NowIsMillisecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000);
}

struct LabelCase {
  const char* computername;
  const char* hostname;
  const char* user;
  const char* label;
};

TEST(RegisterFrameTest, DeviceLabelFallsBackInOrder) {
  const LabelCase cases[] = {
      {"PC-1", "host-1", "bob", "PC-1"},
      {nullptr, "host-1", "bob", "host-1"},
      {nullptr, nullptr, "bob", "bob@unknown-host"},
      {nullptr, nullptr, nullptr, "velmora-desktop"},
      {"", "host-1", "bob", ""},
      {"\xff\xfe", "host-1", "bob", "host-1"},
      {nullptr, "\xc3", nullptr, "velmora-desktop"},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("COMPUTERNAME", c.computername);
    set("HOSTNAME", c.hostname);
    set("USER", c.user);
    EXPECT_EQ(device_label(), c.label) << (c.computername ? c.computername : "(unset)");
  }
  setenv("COMPUTERNAME", "PC \"1\"", 1);
  EXPECT_EQ(
      register_frame("t\u00e9k"),
      R"({"capabilities":["fs","shell","pty","process"],"device_label":"PC \"1\"","platform":"linux","token":"t)"
      "\u00e9"
      R"(k","type":"register"})");
}

TEST(RegisterFrameTest, OwnerKeyDebugForm) {
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option("k-1"), "Some(\"k-1\")");
  EXPECT_EQ(debug_option("a\"b\\c\nd\x01"), "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(WsUrlTest, TakesTheUrlApart) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://velmora.ru/api/v1/desktop/runtime/ws", "velmora.ru", "443", "velmora.ru",
       "/api/v1/desktop/runtime/ws"},
      {"wss://localhost:8443/a?b=c#frag", "localhost", "8443", "localhost:8443", "/a?b=c"},
      {"WSS://h", "h", "443", "h", "/"},
      {"wss://h?x", "h", "443", "h", "/?x"},
      {"wss://[::1]:9/p", "::1", "9", "[::1]:9", "/p"},
  };
  for (const auto& c : cases) {
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (auto [url, error] : {std::pair{"ws://h/p", "URL scheme not supported"},
                            {"https://h/p", "URL scheme not supported"},
                            {"wss:///p", "empty host"},
                            {"wss://h:x/p", "invalid port number"},
                            {"wss://h:70000/p", "invalid port number"},
                            {"wss://[::1/p", "invalid IPv6 address"}}) {
    auto u = parse_ws_url(url);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error(), error) << url;
  }
}

TEST(WsMessageTest, DebugForm) {
  using K = WsMessage::Kind;
  EXPECT_EQ((WsMessage{K::binary, std::string("\x01\x02\xff", 3)}.debug_form()), "Binary([1, 2, 255])");
  EXPECT_EQ((WsMessage{K::ping, ""}.debug_form()), "Ping([])");
  EXPECT_EQ((WsMessage{K::pong, "a"}.debug_form()), "Pong([97])");
  EXPECT_EQ((WsMessage{K::close, "bye", 1001}.debug_form()), "Close(1001, \"bye\")");
  EXPECT_EQ((WsMessage{K::close, ""}.debug_form()), "Close()");
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrder) {
  boost::asio::io_context io;
  util::AsyncMutex mutex;
  std::vector<int> order;
  util::AsyncMutex::Guard first;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { first = co_await mutex.lock(); }, boost::asio::detached);
  for (int i = 0; i < 5; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto held = co_await mutex.lock();
          order.push_back(i);
        },
        boost::asio::detached);
  io.poll();  // everyone but the first holder now waits
  EXPECT_TRUE(order.empty());
  first.unlock();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Free again: taken at once.
  io.restart();
  bool taken = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { taken = (co_await mutex.lock()).owns_lock(); },
      boost::asio::detached);
  io.poll();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace velmora::testing
