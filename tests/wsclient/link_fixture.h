#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "commands/remote/methods.h"
#include "service/harness.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/kept_alive.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "util/logging.h"
#include "wsclient/runtime.h"

namespace velmora::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view kTarget = "velmora_desktop_lib::wsclient";

// Matches whole captured lines only, so the expected text must include the level and target
// prefix.
inline bool has_line(const log::ScopedCapture& capture, const std::string& line) {
  for (const auto& l : capture.lines())
    if (l == line) return true;
  return false;
}

// The link against the stand-in service on 127.0.0.1, with short waits.
class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(std::string san = "DNS:localhost,IP:127.0.0.1") : pki_(make_test_pki(dir_.path(), san)) {
    setenv("SSL_CERT_FILE", pki_.ca.c_str(), 1);
    setenv("COMPUTERNAME", "test-pc", 1);
    service_.emplace(pki_);
  }

  void TearDown() override { run_sync(wsclient::restart(app_, runtime(), std::nullopt)); }

  wsclient::Runtime& runtime() {
    // An explicit `url_` wins over the service's own address, which lets a test aim the loop at a
    // port where nothing listens.
    if (!runtime_) runtime_.emplace(url_ ? *url_ : service_->url(), remote::handle_call, timings_);
    return *runtime_;
  }
  StandInService& service() { return *service_; }

  void restart(std::optional<std::string> token) {
    run_sync(wsclient::restart(app_, runtime(), std::move(token)));
  }

  std::vector<json> statuses() const {
    std::vector<json> out;
    for (const auto& e : app_.events_named("runtime:status")) out.push_back(json::parse(e.payload));
    return out;
  }
  std::vector<std::string> status_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("runtime:status")) out.push_back(e.payload);
    return out;
  }
  // Waits until some status event satisfies `pred`; returns it.
  json wait_status(const std::function<bool(const json&)>& pred, std::size_t from = 0) {
    std::optional<json> found;
    // Skips the first `from` status events before testing `pred`. For example, with from = 3,
    // events 0 to 2 are passed over and the first match from event 3 on is returned. After 20s
    // without a match it records a failure and returns a null JSON value.
    app_.wait_for(
        [&](const std::vector<Event>& events) {
          std::size_t seen = 0;
          for (const auto& e : events) {
            if (e.name != "runtime:status") continue;
            if (seen++ < from) continue;
            auto s = json::parse(e.payload);
            if (pred(s)) {
              found = s;
              return true;
            }
          }
          return false;
        },
        20s);
    if (!found) ADD_FAILURE() << "no such status; statuses so far: " << json(statuses()).dump();
    return found.value_or(json());
  }
  json wait_message(const std::string& message, std::size_t from = 0) {
    return wait_status([&](const json& s) { return s["message"] == message; }, from);
  }
  wsclient::RuntimeStatus current_status() {
    return run_sync([this]() -> boost::asio::awaitable<wsclient::RuntimeStatus> {
      // Reads the status under the runtime's lock, as the loop writes it.
      auto held = co_await runtime().lock();
      co_return held->status;
    }());
  }

  // Connects with `token` against a service that registers with `owner`; returns when connected.
  void connect(const std::string& owner = "owner-1", const std::string& token = "tok-1") {
    service().registered(owner);
    restart(token);
    wait_message("connected");
  }

  TempDir dir_;
  TestPki pki_;
  std::optional<StandInService> service_;
  // Leaked: an aborted loop may still be finishing when the test ends.
  FakeApp& app_ = kept_alive(new FakeApp());
  // The one-hour heartbeat keeps heartbeats out of these tests, and the 1ms backoff second
  // shortens the real waits, while the log lines still name them in seconds.
  wsclient::Timings timings_{.register_timeout = 10s, .heartbeat_interval = 1h, .backoff_second = 1ms};
  std::optional<std::string> url_;
  std::optional<wsclient::Runtime> runtime_;
};

}  // namespace velmora::testing
