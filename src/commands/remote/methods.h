#pragma once

// The service's remote methods: the method table and the call handler that runs one task per call.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "util/asio.h"
#include "wsclient/calls.h"

namespace velmora::remote {

// A method's value, or its error text.
using Outcome = wsclient::CallOutcome;

// Runs the method named exactly `method` with `args`; "unknown method: …" for any other name.
asio::awaitable<Outcome> run_method(std::string method, nlohmann::json args);

// The link's call handler: starts one detached task on `executor` that runs the call's method and
// answers through `results`. The task may share its thread with the link: the methods leave every
// blocking step to the blocking pool.
void handle_call(asio::any_io_executor executor, wsclient::Call call,
                 std::shared_ptr<wsclient::ResultSink> results);

}  // namespace velmora::remote
