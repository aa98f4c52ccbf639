/*
 * Provides a gtest fixture that connects the runtime commands to a StandInService over TLS and to
 * a FakeApp whose config dir is inside a fresh TempDir, with a wsclient::Runtime managed as app
 * state. Tests run commands through invoke, the way the page does. They then check the results in
 * three places: the runtime:status events that the FakeApp records, the frames that the service
 * receives, and the token file on disk. TearDown waits on wsclient::restart with no token before
 * the members are destroyed.
 */
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "commands/page/registry.h"
#include "commands/remote/methods.h"
#include "service/harness.h"
#include "support/fake_app.h"
#include "support/kept_alive.h"
#include "support/no_keyring.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "wsclient/runtime.h"

namespace velmora::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// The runtime commands against the stand-in service, with the token file in a fresh config dir.
class RuntimeCommandsTest : public ::testing::Test {
 protected:
  // pki_ is built from dir_.path(), which works only because dir_ is declared before pki_; if the
  // fields are reordered, pki_ reads a TempDir that does not exist yet.
  RuntimeCommandsTest() : pki_(make_test_pki(dir_.path())) {
    // SSL_CERT_FILE makes TLS verification use the test CA, so the runtime accepts the certificate
    // of the service.
    setenv("SSL_CERT_FILE", pki_.ca.c_str(), 1);
    setenv("COMPUTERNAME", "test-pc", 1);
    service_.emplace(pki_);
    service_->registered("owner-1");
    // backoff_second is set to 1 ms, so tests that reach a retry do not wait long.
    runtime_.emplace(service_->url(), remote::handle_call, wsclient::Timings{.backoff_second = 1ms});
    app_.mutable_states().manage(*runtime_);
  }

  void TearDown() override { run_sync(wsclient::restart(app_, *runtime_, std::nullopt)); }

  // Invokes a command as the page does and waits for its answer.
  host::Answer invoke(const std::string& name, json args = json::object()) {
    // The responder owns the promise through a shared_ptr, so the promise stays alive even if the
    // responder is copied or outlives this call; answer.get() blocks until the responder is
    // called.
    auto promise = std::make_shared<std::promise<host::Answer>>();
    auto answer = promise->get_future();
    host::Invocation invocation{
        name, std::move(args),
        host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); }), "main"};
    EXPECT_TRUE(page::handle_invoke(invocation, app_)) << name;
    return answer.get();
  }

  std::vector<std::string> status_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("runtime:status")) out.push_back(e.payload);
    return out;
  }
  std::vector<json> statuses() const {
    std::vector<json> out;
    for (const auto& p : status_payloads()) out.push_back(json::parse(p));
    return out;
  }
  // Waits for a status event at index `from` or later that satisfies `pred`.
  json wait_status(const std::function<bool(const json&)>& pred, std::size_t from = 0) {
    std::optional<json> found;
    // The predicate scans all events each time it runs, and seen counts only status events; with
    // from = 2, the first two statuses are skipped and the third is the first one tested.
    app_.wait_for([&](const std::vector<Event>& events) {
      std::size_t seen = 0;
      for (const auto& e : events) {
        if (e.name != "runtime:status" || seen++ < from) continue;
        if (auto s = json::parse(e.payload); pred(s)) {
          found = std::move(s);
          return true;
        }
      }
      return false;
    });
    // If wait_for gives up, found stays empty: the failure lists every status so far, and a null
    // json is returned so that the test can go on.
    if (!found) ADD_FAILURE() << "no such status; statuses so far: " << json(statuses()).dump();
    return found.value_or(json());
  }
  json wait_message(const json& message, std::size_t from = 0) {
    return wait_status([&](const json& s) { return s["message"] == message; }, from);
  }
  // The token of the register frame on the service's connection `conn`.
  std::string registered_token(int conn) {
    auto frame =
        service_->wait_text(conn, [](const std::string& t) { return t.find("\"register\"") != t.npos; });
    // A marker string is returned instead of failing here, so that a comparison with the expected
    // token fails and shows a readable value.
    if (!frame) return "<no register frame>";
    // The frame's "data" field holds JSON as text, so it is parsed a second time to read the
    // token.
    return json::parse((*frame)["data"].get<std::string>())["token"].get<std::string>();
  }

  std::filesystem::path token_file() const { return dir_ / "config" / "runtime_token.txt"; }
  std::optional<std::string> file_text() const {
    std::ifstream in(token_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir dir_;
  TestPki pki_;
  std::optional<StandInService> service_;
  // Leaked: an aborted loop may still be finishing when the test ends.
  FakeApp& app_ = kept_alive(new FakeApp(dir_ / "config"));
  std::optional<wsclient::Runtime> runtime_;
};

// This is kept as exact text so that it can be compared with the strings from status_payloads,
// where key order and spacing count.
inline const std::string kIdleStatus =
    R"({"state":"idle","url":null,"owner_key":null,"email":null,"message":null,"last_activity_ms":null,)"
    R"("reconnect_attempts":0})";

}  // namespace velmora::testing
